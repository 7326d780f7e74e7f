/* Drives the token signer from C through its flat interface alone. */
#include <stdio.h>
#include <string.h>

#include "esign/SigningProviderPKCS11Flat.h"

/* Counts failed expectations; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Reports a failed check on stderr and keeps going, so one run lists every failed check. */
static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* The module path does not exist, so initialisation is expected to fail and every later call
       checks the failure path, not a working token. */
    pSigningProviderPKCS11 signer = SigningProviderPKCS11_new("/nonexistent/module.so", 1);
    expect(signer != NULL, "a handle");
    SigningProviderPKCS11_initialize(signer);
    expect(SigningProviderPKCS11_isInitialized(signer) == 0, "not initialised");
    /* "[]" and "{}" are expected to give different results, 2 and -1. */
    expect(SigningProviderPKCS11_selectCertificate(signer, 1, "[]") == 2, "selection fails");
    expect(SigningProviderPKCS11_selectCertificate(signer, 1, "{}") == -1, "filters rejected");
    SigningProviderPKCS11_prepareSigning(signer, 3u);
    expect(SigningProviderPKCS11_signHash(signer, "", "AAAA") == 2, "signing fails");
    /* The getters are expected to return empty strings, never NULL, since strcmp is called on them
       directly. */
    expect(strcmp(SigningProviderPKCS11_getCertificate(signer), "") == 0, "no certificate");
    expect(strcmp(SigningProviderPKCS11_getSignature(signer), "") == 0, "no signature");
    SigningProviderPKCS11_clearPINs(signer);
    SigningProviderPKCS11_finalize(signer);
    SigningProviderPKCS11_delete(signer);
    /* Deleting a NULL handle is expected to do nothing. */
    SigningProviderPKCS11_delete(NULL);
    return failures == 0 ? 0 : 1;
}
