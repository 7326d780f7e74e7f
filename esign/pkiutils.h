#ifndef ESIGN_PKIUTILS_H
#define ESIGN_PKIUTILS_H

/* Certificate utilities of the native core, a plain C interface. `pem` is a
 * NUL-terminated PEM text; its first certificate is used. Every string or
 * buffer returned here belongs to the caller and is released with
 * pkiutils_free. A PEM text that does not parse gives absent (NULL), key type
 * 0 and order size 0. */

#include <stddef.h>

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PKIUTILS_KEY_OTHER = 0, PKIUTILS_KEY_RSA = 1, PKIUTILS_KEY_DSA = 2, PKIUTILS_KEY_EC = 3 };

/* Releases what another pkiutils function returned; NULL is allowed. */
void pkiutils_free(void* p);

/* The certificate with its extensions cached, or NULL; release with X509_free. */
X509* pkiutils_readCertificate(const char* pem);

/* SHA-1 of the DER form as 40 upper-case hexadecimal digits. */
char* pkiutils_getFingerprint(const char* pem);

/* The issuer's name when issuer is non-zero, else the subject's, in the
 * one-line form "/CN=.../O=...". */
char* pkiutils_getNameOneline(const char* pem, int issuer);

/* The value bytes of the name's first commonName, or NULL when it has none. */
char* pkiutils_getCommonName(const char* pem, int issuer);

/* The value bytes of the subject's first serialNumber attribute, or NULL. */
char* pkiutils_getSubjectSerialNumber(const char* pem);

/* The SubjectPublicKeyInfo as "-----BEGIN PUBLIC KEY-----" PEM, LF line ends. */
char* pkiutils_getPublicKeyPEM(const char* pem);

/* PKIUTILS_KEY_RSA, _DSA, _EC, or PKIUTILS_KEY_OTHER (RSA-PSS and EdDSA too). */
int pkiutils_getKeyType(const char* pem);

/* Byte length of the order of the key's EC group; 0 when the key is not EC. */
int pkiutils_getECOrderSize(const char* pem);

/* r and s big-endian, each left-padded with zeros to n bytes, r first: a buffer
 * of 2n bytes. NULL when n is not positive, when r or s needs more than n
 * bytes, or when memory runs out. */
unsigned char* pkiutils_joinRS(const BIGNUM* r, const BIGNUM* s, int n);

/* Converts a DER ECDSA-Sig-Value to the raw form for the certificate's curve.
 * On success *out receives the buffer and *outLength its size; otherwise both
 * stay as the caller set them. */
void pkiutils_convertECDSASignature(const unsigned char* der, size_t derLength, const char* pem,
                                    unsigned char** out, size_t* outLength);

/* The same for a DER DSA signature, with r and s of 20 bytes each. */
void pkiutils_convertDSASignature(const unsigned char* der, size_t derLength, unsigned char** out,
                                  size_t* outLength);

/* Whether a signature in the form a token's C_Sign gives verifies over data
 * with key: for RSA PKCS#1 v1.5 over the data as they are (a DigestInfo
 * included), for EC and DSA r followed by s, each half of the signature.
 * 1 when it does, 0 otherwise. */
int pkiutils_verifyTokenSignature(EVP_PKEY* key, const unsigned char* data, size_t dataLength,
                                  const unsigned char* signature, size_t signatureLength);

/* The version text of the linked OpenSSL. */
char* pkiutils_getOpenSSLVersion(void);

#ifdef __cplusplus
}
#endif

#endif
