/*
 * Gives C callers certificate helpers built on OpenSSL. Each function parses its PEM text afresh
 * and returns either a number or text allocated with OpenSSL's allocator, which the caller
 * releases with pkiutils_free. Names and the fingerprint go through a parser that does not decode
 * the public key, while key type, order size and the public-key PEM do decode it. The file also
 * turns DER ECDSA and DSA signatures into the raw r‖s form with fixed-width halves, and checks a
 * token's signature through TokenSignatureCheck.
 */
#include "esign/pkiutils.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "esign/CertificateWithoutKey.h"
#include "esign/Encoding.h"
#include "esign/OpenSslPtr.h"
#include "esign/TokenSignatureCheck.h"

using namespace esign;

namespace {

// Takes ownership of the parsed certificate, so it is freed when the caller's scope ends.
X509Ptr readCertificate(const char* pem) {
    return X509Ptr(pkiutils_readCertificate(pem));
}

char* copyText(const char* data, size_t length) {
    // Zeroed allocation of length + 1 bytes guarantees a terminating NUL even for unterminated
    // input. The result is null when allocation fails.
    char* out = static_cast<char*>(OPENSSL_zalloc(length + 1));
    if (out && length > 0)
        memcpy(out, data, length);
    return out;
}

// A nonzero issuer selects the issuer name; zero selects the subject name.
X509_NAME* nameOf(X509* cert, int issuer) {
    return issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
}

char* nameEntryText(X509_NAME* name, int nid) {
    // A first call with no buffer returns the text length without its NUL, or -1 when the name has
    // no entry for nid. For example, a common name of "ABC" gives 3, so the buffer holds 4 bytes.
    int length = X509_NAME_get_text_by_NID(name, nid, nullptr, 0);
    if (length < 0)
        return nullptr;
    char* out = static_cast<char*>(OPENSSL_zalloc(static_cast<size_t>(length) + 1));
    if (!out)
        return nullptr;
    // The second call fills the buffer; if it fails, the buffer is freed and null is returned.
    if (X509_NAME_get_text_by_NID(name, nid, out, length + 1) < 0) {
        OPENSSL_free(out);
        return nullptr;
    }
    return out;
}

// The two integers of a decoded signature in the raw form.
void convert(const BIGNUM* r, const BIGNUM* s, int n, unsigned char** out, size_t* outLength) {
    // When joining fails, *out and *outLength stay as the caller set them.
    unsigned char* joined = pkiutils_joinRS(r, s, n);
    if (!joined)
        return;
    *out = joined;
    *outLength = 2 * static_cast<size_t>(n);
}

}  // namespace

extern "C" {

void pkiutils_free(void* p) {
    OPENSSL_free(p);
}

X509* pkiutils_readCertificate(const char* pem) {
    if (!pem)
        return nullptr;
    // A text that is no certificate is an answer, not an error for later callers.
    ERR_set_mark();
    // A length of -1 makes the memory BIO read up to the PEM text's terminating NUL.
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert)
        X509_check_purpose(cert, -1, 0);
    ERR_pop_to_mark();
    return cert;
}

// Names and the fingerprint are read without decoding the key; the key's own
// functions below read it.
char* pkiutils_getFingerprint(const char* pem) {
    X509Ptr cert = readPemCertificateWithoutKey(pem);
    std::string fingerprint = certificateFingerprint(cert.get());
    // An empty fingerprint comes back as null rather than as an empty string.
    return fingerprint.empty() ? nullptr : copyText(fingerprint.data(), fingerprint.size());
}

char* pkiutils_getNameOneline(const char* pem, int issuer) {
    X509Ptr cert = readPemCertificateWithoutKey(pem);
    if (!cert)
        return nullptr;
    // With no buffer given, X509_NAME_oneline allocates the text itself, and the caller frees it
    // with pkiutils_free like the others.
    return X509_NAME_oneline(nameOf(cert.get(), issuer), nullptr, 0);
}

char* pkiutils_getCommonName(const char* pem, int issuer) {
    X509Ptr cert = readPemCertificateWithoutKey(pem);
    if (!cert)
        return nullptr;
    return nameEntryText(nameOf(cert.get(), issuer), NID_commonName);
}

char* pkiutils_getSubjectSerialNumber(const char* pem) {
    X509Ptr cert = readPemCertificateWithoutKey(pem);
    if (!cert)
        return nullptr;
    return nameEntryText(X509_get_subject_name(cert.get()), NID_serialNumber);
}

char* pkiutils_getPublicKeyPEM(const char* pem) {
    X509Ptr cert = readCertificate(pem);
    if (!cert)
        return nullptr;
    // The key is only borrowed from the certificate and is freed along with it.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return nullptr;
    char* data = nullptr;
    // Memory BIO data carries no terminator; copyText adds one.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0)
        return nullptr;
    return copyText(data, static_cast<size_t>(length));
}

int pkiutils_getKeyType(const char* pem) {
    X509Ptr cert = readCertificate(pem);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (!key)
        return PKIUTILS_KEY_OTHER;
    // Any other key kind, and any PEM that is not readable, gives PKIUTILS_KEY_OTHER.
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return PKIUTILS_KEY_RSA;
        case EVP_PKEY_DSA:
            return PKIUTILS_KEY_DSA;
        case EVP_PKEY_EC:
            return PKIUTILS_KEY_EC;
        default:
            return PKIUTILS_KEY_OTHER;
    }
}

int pkiutils_getECOrderSize(const char* pem) {
    X509Ptr cert = readCertificate(pem);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return 0;
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &raw) != 1)
        return 0;
    BignumPtr order(raw);
    // Bits are rounded up to whole bytes: a 256-bit order gives 32, and a 521-bit order gives 66.
    return (BN_num_bits(order.get()) + 7) / 8;
}

unsigned char* pkiutils_joinRS(const BIGNUM* r, const BIGNUM* s, int n) {
    // Capping n at INT_MAX / 2 keeps 2 * n within an int.
    if (!r || !s || n <= 0 || n > INT_MAX / 2)
        return nullptr;
    // A number longer than its half would not fit: there is no raw form for it.
    if (BN_num_bytes(r) > n || BN_num_bytes(s) > n)
        return nullptr;
    auto* out = static_cast<unsigned char*>(OPENSSL_zalloc(2 * static_cast<size_t>(n)));
    if (!out)
        return nullptr;
    // Each number is left-padded with zeros to n bytes; for example, a 31-byte r with n = 32 gets
    // one leading zero byte.
    if (BN_bn2binpad(r, out, n) != n || BN_bn2binpad(s, out + n, n) != n) {
        OPENSSL_free(out);
        return nullptr;
    }
    return out;
}

void pkiutils_convertECDSASignature(const unsigned char* der, size_t derLength, const char* pem,
                                    unsigned char** out, size_t* outLength) {
    // d2i takes a long length, hence the LONG_MAX bound.
    if (!der || !out || !outLength || derLength > LONG_MAX)
        return;
    ERR_set_mark();
    const unsigned char* p = der;
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
    ERR_pop_to_mark();
    if (!sig)
        return;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // Each half is as wide as the certificate's EC order. A PEM without an EC key gives 0, which
    // joinRS rejects, so the output stays untouched.
    convert(r, s, pkiutils_getECOrderSize(pem), out, outLength);
}

void pkiutils_convertDSASignature(const unsigned char* der, size_t derLength, unsigned char** out,
                                  size_t* outLength) {
    if (!der || !out || !outLength || derLength > LONG_MAX)
        return;
    ERR_set_mark();
    const unsigned char* p = der;
    DsaSigPtr sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(derLength)));
    ERR_pop_to_mark();
    if (!sig)
        return;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    // Each half is padded to 20 bytes, giving 40 bytes in all; an r or s longer than 20 bytes
    // produces no output.
    convert(r, s, 20, out, outLength);
}

int pkiutils_verifyTokenSignature(EVP_PKEY* key, const unsigned char* data, size_t dataLength,
                                  const unsigned char* signature, size_t signatureLength) {
    // The extra reference is taken because the EvpPkeyPtr releases one on destruction, which
    // leaves the caller's own reference intact.
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return 0;
    TokenSignatureCheck check{EvpPkeyPtr(key)};
    return check.verifies(data, dataLength, signature, signatureLength) ? 1 : 0;
}

char* pkiutils_getOpenSSLVersion(void) {
    const char* version = OpenSSL_version(OPENSSL_VERSION);
    // The version text is copied so the caller frees it with pkiutils_free, as it does every other
    // text returned here.
    return copyText(version, strlen(version));
}

}  // extern "C"
