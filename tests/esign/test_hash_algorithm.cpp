// The one table of hash-algorithm identifiers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "esign/HashAlgorithm.h"

namespace {

// The DER DigestInfo of a hash, as OpenSSL builds it.
std::string digestInfo(int nid, const std::string& hash) {
    // Builds an X509_SIG from the algorithm, with NULL parameters, and the hash, then serialises
    // it with i2d. The pointers from X509_SIG_getm belong to sig and are freed with it.
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig, &algorithm, &digest);
    // set0 hands the object to the algorithm; OBJ_nid2obj returns a static object for built-in
    // NIDs.
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>(hash.data()),
                          static_cast<int>(hash.size()));
    unsigned char* der = nullptr;
    // With *der null, i2d allocates the buffer, which is why OPENSSL_free follows.
    int n = i2d_X509_SIG(sig, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

}  // namespace

// For each listed identifier, the length must equal OpenSSL's digest size and prefix + hash must
// equal a DER DigestInfo. The remote-service texts must also match.
TEST(HashAlgorithm, ListedIdentifiers) {
    struct {
        const char* identifier;
        int nid;
        const char* qrks;
        const char* arks;
    } cases[] = {{"1.3.14.3.2.26", NID_sha1, "{SHA-1}", "SHA"},
                 {"2.16.840.1.101.3.4.2.1", NID_sha256, "{SHA-256}", "SHA-256"},
                 {"2.16.840.1.101.3.4.2.2", NID_sha384, "{SHA-384}", "SHA-384"},
                 {"2.16.840.1.101.3.4.2.3", NID_sha512, "{SHA-512}", "SHA-512"}};
    for (const auto& c : cases) {
        const esign::HashAlgorithm* a = esign::findHashAlgorithm(c.identifier);
        ASSERT_NE(a, nullptr) << c.identifier;
        size_t size = static_cast<size_t>(EVP_MD_get_size(EVP_get_digestbynid(c.nid)));
        EXPECT_EQ(a->length, size);
        // Only the length matters, since the prefix is compared with the bytes that come before
        // the hash.
        std::string hash(size, '\x5a');
        EXPECT_EQ(std::string(a->digestInfoPrefix) + hash, digestInfo(c.nid, hash)) << c.identifier;
        EXPECT_EQ(a->qrksPrefix, c.qrks);
        EXPECT_EQ(a->arksType, c.arks);
    }
}

// The empty identifier is listed, as a NONE entry with zero length and empty texts. Identifiers
// with blanks, names or extra arcs return nullptr.
TEST(HashAlgorithm, EmptyAndUnlistedIdentifiers) {
    const esign::HashAlgorithm* none = esign::findHashAlgorithm("");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->kind, esign::HashKind::NONE);
    EXPECT_EQ(none->length, 0u);
    EXPECT_TRUE(none->digestInfoPrefix.empty());
    EXPECT_TRUE(none->qrksPrefix.empty()) << "the remote services refuse it";
    EXPECT_TRUE(none->arksType.empty());

    // Lookup is exact: a trailing or leading blank, a name instead of an OID, or one arc more all
    // miss.
    for (const char* unlisted : {"2.16.840.1.101.3.4.2.1 ", " 1.3.14.3.2.26", "sha256",
                                 "2.16.840.1.101.3.4.2.4", "1.3.14.3.2.26.0"})
        EXPECT_EQ(esign::findHashAlgorithm(unlisted), nullptr) << unlisted;
}
