#include "esign/CertificateWithoutKey.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <climits>

namespace esign {
namespace {

// A library context with no algorithms at all: a public key read in it stays
// encoded. Made once and kept for the life of the process; OpenSSL's library
// contexts may be used from any thread.
OSSL_LIB_CTX* contextWithoutKeys() {
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        // Without a provider loaded explicitly the default one would be.
        if (made && !OSSL_PROVIDER_load(made, "null")) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    return context;
}

X509Ptr read(const unsigned char* der, size_t length, const unsigned char** end) {
    const unsigned char* p = der;
    if (!der || length > static_cast<size_t>(LONG_MAX))
        return nullptr;
    // Without the context the key is decoded as usual: slower, never wrong.
    X509Ptr cert(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(length),
                                                          ASN1_ITEM_rptr(X509),
                                                          contextWithoutKeys(), nullptr)));
    if (end)
        *end = p;
    return cert;
}

}  // namespace

X509Ptr readCertificateWithoutKey(const unsigned char* der, size_t length,
                                  const unsigned char** end) {
    ERR_set_mark();
    X509Ptr cert = read(der, length, end);
    ERR_pop_to_mark();
    return cert;
}

X509Ptr readPemCertificateWithoutKey(const char* pem) {
    if (!pem)
        return nullptr;
    // A text that is no certificate is an answer, not an error for later callers.
    ERR_set_mark();
    X509Ptr cert;
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    unsigned char* data = nullptr;
    long length = 0;
    if (bio &&
        PEM_bytes_read_bio(&data, &length, nullptr, PEM_STRING_X509, bio.get(), nullptr, nullptr)) {
        OpenSslMem<unsigned char> owned(data);
        cert = read(owned.get(), static_cast<size_t>(length), nullptr);
    }
    if (cert)
        X509_check_purpose(cert.get(), -1, 0);
    ERR_pop_to_mark();
    return cert;
}

}  // namespace esign
