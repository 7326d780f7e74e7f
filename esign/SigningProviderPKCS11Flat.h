/* The token signer's flat C interface: what the application sees of it.
 * Results: 0 success, 1 cancelled by the user, 2 failed, -1 anything else (a
 * wrong or locked PIN, filters that do not read). Texts are NUL-terminated
 * UTF-8; the texts returned belong to the signer and stay valid until the next
 * call that rewrites them or until the handle is deleted. */
#ifndef ESIGN_SIGNING_PROVIDER_PKCS11_FLAT_H
#define ESIGN_SIGNING_PROVIDER_PKCS11_FLAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SigningProviderPKCS11Handle* pSigningProviderPKCS11;

pSigningProviderPKCS11 SigningProviderPKCS11_new(const char* pPKCS11ModulePath, int forceGetPIN);
void SigningProviderPKCS11_delete(pSigningProviderPKCS11 pSigningProviderPKCS11);

void SigningProviderPKCS11_initialize(pSigningProviderPKCS11 pSigningProviderPKCS11);
void SigningProviderPKCS11_finalize(pSigningProviderPKCS11 pSigningProviderPKCS11);
int SigningProviderPKCS11_isInitialized(pSigningProviderPKCS11 pSigningProviderPKCS11);

int SigningProviderPKCS11_findCertificate(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                          const char* pem);
int SigningProviderPKCS11_selectCertificate(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                            int checkValidity, const char* filtersJson);

void SigningProviderPKCS11_prepareSigning(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                          uint32_t count);
int SigningProviderPKCS11_signHash(pSigningProviderPKCS11 pSigningProviderPKCS11,
                                   const char* hashAlgorithm, const char* hashBase64);
void SigningProviderPKCS11_clearPINs(pSigningProviderPKCS11 pSigningProviderPKCS11);

const char* SigningProviderPKCS11_getCertificate(pSigningProviderPKCS11 pSigningProviderPKCS11);
const char* SigningProviderPKCS11_getSignature(pSigningProviderPKCS11 pSigningProviderPKCS11);

#ifdef __cplusplus
}
#endif

#endif
