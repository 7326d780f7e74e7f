#include "tests/mockservice/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/TestPki.h"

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

}  // namespace

std::string digest(const std::string& oid, const std::string& content) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), md, &len, mdFor(oid), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::optional<std::string> unbase64(const std::string& text) {
    std::optional<std::string> bytes = qb::test::decodeBase64Lines(text);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

std::string verifySignature(const std::string& certificatePem, const std::string& oid,
                            const std::string& dgst, const std::string& signature) {
    std::shared_ptr<X509> cert = qb::test::parseCertPem(certificatePem);
    if (!cert)
        return "no certificate to check against";
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key)
        return "certificate without a public key";
    auto sig = unbase64(signature);
    if (!sig)
        return "signature is not base64";

    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        // The client sends r and s side by side, each as long as the order.
        size_t n = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
        if (sig->size() != 2 * n)
            return "EC signature is not the raw pair r and s";
        return qb::test::verifyRawEcdsa(key, dgst, *sig) ? std::string()
                                                         : "signature does not verify";
    }

    return qb::test::verifyDigestSignature(key, mdFor(oid), dgst, *sig)
               ? std::string()
               : std::string("signature does not verify");
}

}  // namespace mock
