#include "tests/mockservice/SignatureCheck.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace mock {

namespace {

const EVP_MD* mdFor(const std::string& oid) {
    if (oid == "1.3.14.3.2.26")
        return EVP_sha1();
    if (oid == "2.16.840.1.101.3.4.2.2")
        return EVP_sha384();
    if (oid == "2.16.840.1.101.3.4.2.3")
        return EVP_sha512();
    return EVP_sha256();
}

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

}  // namespace

std::string digest(const std::string& oid, const std::string& content) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), md, &len, mdFor(oid), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> unbase64(const std::string& text) {
    std::string clean;
    for (char c : text) {
        if (c != '\r' && c != '\n')
            clean += c;
    }
    if (clean.empty() || clean.size() % 4 != 0)
        return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0)
        return std::nullopt;
    size_t pad = 0;
    if (clean.back() == '=')
        pad = clean[clean.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string verifySignature(const std::string& certificatePem, const std::string& oid,
                            const std::string& dgst, const std::string& signature) {
    BioPtr bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return "no certificate to check against";
    PkeyPtr key(X509_get_pubkey(cert.get()));
    if (!key)
        return "certificate without a public key";
    auto sig = unbase64(signature);
    if (!sig)
        return "signature is not base64";

    std::string der = *sig;
    const bool ec = EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC;
    if (ec) {
        // The client sends r and s side by side, each as long as the order.
        size_t n = static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
        if (sig->size() != 2 * n)
            return "EC signature is not the raw pair r and s";
        SigPtr s(ECDSA_SIG_new());
        const auto* p = reinterpret_cast<const unsigned char*>(sig->data());
        BIGNUM* r = BN_bin2bn(p, static_cast<int>(n), nullptr);
        BIGNUM* ss = BN_bin2bn(p + n, static_cast<int>(n), nullptr);
        if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
            BN_free(r);
            BN_free(ss);
            return "cannot rebuild the EC signature";
        }
        unsigned char* out = nullptr;
        int len = i2d_ECDSA_SIG(s.get(), &out);
        if (len <= 0)
            return "cannot encode the EC signature";
        der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
        OPENSSL_free(out);
    }

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return "cannot set up the verification";
    if (!ec) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), mdFor(oid)) != 1)
            return "cannot set up the RSA verification";
    }
    int rc =
        EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                        reinterpret_cast<const unsigned char*>(dgst.data()), dgst.size());
    return rc == 1 ? std::string() : std::string("signature does not verify");
}

}  // namespace mock
