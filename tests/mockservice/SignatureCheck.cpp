/*
 * Checks the signed hashes a client posts. digest hashes document content with the algorithm an
 * identifier names, unbase64 decodes the posted signature, and verifySignature checks it against
 * the public key of a PEM certificate. Both digest and the RSA check take their algorithm from
 * mdFor, so the hash and the verification agree for the same identifier. Results are strings,
 * empty on success, so a caller can record the reason for a failure.
 */
#include "tests/mockservice/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "esign/OpenSslPtr.h"
#include "tests/fixtures/SignatureCheck.h"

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

using PkeyCtxPtr =
    std::unique_ptr<EVP_PKEY_CTX, esign::OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

}  // namespace

std::string digest(const std::string& oid, const std::string& content) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), md, &len, mdFor(oid), nullptr);
    // The raw digest bytes, not hex; len is set by EVP_Digest, e.g. 32 for SHA-256.
    return std::string(reinterpret_cast<char*>(md), len);
}

std::optional<std::string> unbase64(const std::string& text) {
    auto bytes = qb::test::decodeBase64Lines(text);
    // An empty decoded result counts as failure, so empty signature text yields nothing.
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

std::string verifySignature(const std::string& certificatePem, const std::string& oid,
                            const std::string& dgst, const std::string& signature) {
    esign::BioPtr bio(
        BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    esign::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return "no certificate to check against";
    esign::EvpPkeyPtr key(X509_get_pubkey(cert.get()));
    if (!key)
        return "certificate without a public key";
    auto sig = unbase64(signature);
    if (!sig)
        return "signature is not base64";

    if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) {
        // The client sends r and s side by side, each as long as the order.
        size_t n = static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
        if (sig->size() != 2 * n)
            return "EC signature is not the raw pair r and s";
        return qb::test::verifyRawEcdsa(key.get(), dgst, *sig) ? std::string()
                                                               : "signature does not verify";
    }
    // dgst must be the raw digest for the same oid, because the verification uses PKCS#1 v1.5 with
    // that digest.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), mdFor(oid)) != 1)
        return "cannot set up the RSA verification";
    int rc =
        EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                        reinterpret_cast<const unsigned char*>(dgst.data()), dgst.size());
    // Both 0 (mismatch) and a negative error code are reported as not verifying.
    return rc == 1 ? std::string() : std::string("signature does not verify");
}

}  // namespace mock
