// The certificate face: canonical PEM, fingerprint equality and the bridges to
// the native utilities.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "certificates/Certificate.h"
#include "certificates/Filter.h"
#include "tests/fixtures/CertEdit.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;

namespace {

// A function-local static builds the root once per process, so every certificate issued in these
// tests shares the same issuer.
const TestIdentity& ca() {
    static TestIdentity id = makeCA("Test Root");
    return id;
}

// Leaves are signed by the shared root; the default common name is what the every-key-kind test
// expects in each subject.
TestIdentity issue(KeyKind key, const std::string& commonName = "Test Signer") {
    return issueCert(ca(), key, commonName);
}

// The base64 body of a PEM text, re-wrapped in lines of the given width.
std::string rewrap(const std::string& pem, size_t width, const std::string& eol) {
    std::string body;
    // Offset 28 skips the 27-character BEGIN line and one line-break character; the loop drops any
    // further CR or LF, so LF, CRLF and CR input all give the same body.
    for (char c : pem.substr(28, pem.find("-----END") - 28)) {
        if (c != '\n' && c != '\r')
            body += c;
    }
    std::string out = "-----BEGIN CERTIFICATE-----" + eol;
    // Every line holds width characters except possibly the last, and every line, the last
    // included, ends with eol.
    for (size_t i = 0; i < body.size(); i += width)
        out += body.substr(i, width) + eol;
    return out + "-----END CERTIFICATE-----" + eol;
}

// Signs with SHA-384. The first EVP_DigestSign call with a null buffer only reports the maximum
// length; the second writes the signature, and the final resize trims to the length actually
// written. The result is empty if either setup step fails.
std::vector<unsigned char> sign(const TestIdentity& id, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::vector<unsigned char> sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha384(), nullptr, id.key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1) {
        sig.resize(n);
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool verifyRaw(const TestIdentity& id, const std::string& data,
               const std::vector<unsigned char>& raw) {
    // Raw r || s has equal halves, each a big-endian integer; for example 96 bytes from P-384 give
    // 48 for r and 48 for s.
    size_t half = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    // The halves are re-encoded as a DER ECDSA signature, the form EVP_DigestVerify checks for EC
    // keys.
    int n = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha384(), nullptr, id.key.get()) == 1 &&
        EVP_DigestVerify(ctx, der, static_cast<size_t>(n),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace

// Canonical PEM uses CRLF line ends and 64-character lines; comparing it with its own rewrap at 64
// and CRLF proves both.
TEST(Certificate, CanonicalPemWhateverTheLineEnds) {
    TestIdentity id = issue(KeyKind::RSA2048);
    std::optional<qb::Certificate> fromDer = qb::Certificate::fromDer(id.certDer());
    ASSERT_TRUE(fromDer);
    const std::string& pem = fromDer->pem();
    EXPECT_EQ(fromDer->fingerprint(), id.fingerprintHex());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    // 27 is the length of the END line plus its CR and LF.
    EXPECT_EQ(pem.substr(pem.size() - 27), "-----END CERTIFICATE-----\r\n");
    EXPECT_EQ(pem, rewrap(pem, 64, "\r\n"));

    for (const std::string& given :
         {id.certPem(), rewrap(pem, 76, "\n"), rewrap(pem, 64, "\r\n"), rewrap(pem, 20, "\r")}) {
        std::optional<qb::Certificate> c = qb::Certificate::fromPem(given);
        ASSERT_TRUE(c) << given;
        EXPECT_EQ(c->pem(), pem);
        EXPECT_TRUE(*c == *fromDer);
    }
    // A freshly issued certificate of the same key kind is still a different certificate, so
    // equality is false.
    EXPECT_FALSE(*fromDer == *qb::Certificate::fromPem(issue(KeyKind::RSA2048).certPem()));
}

TEST(Certificate, AbsentForWhatIsNoCertificate) {
    TestIdentity id = issue(KeyKind::P256);
    std::string pem = id.certPem();
    std::string der = id.certDer();
    std::string withSpace = pem;
    // A space inside the base64 body and a character outside base64 must each make fromPem fail,
    // as must a BEGIN line whose body has no END line.
    withSpace.insert(40, " ");
    std::string withStar = pem;
    withStar[40] = '*';
    // The DER must be exactly one certificate: a trailing byte or a missing last byte makes
    // fromDer fail.
    std::string extraByte = der + '\0';
    for (const std::string& bad :
         {std::string(), withSpace, withStar, std::string("-----BEGIN CERTIFICATE-----QUJD")}) {
        EXPECT_FALSE(qb::Certificate::fromPem(bad)) << bad;
    }
    EXPECT_FALSE(qb::Certificate::fromDer(extraByte));
    EXPECT_FALSE(qb::Certificate::fromDer(der.substr(0, der.size() - 1)));
    EXPECT_FALSE(qb::Certificate::fromDer(nullptr, 0));
}

TEST(Certificate, NamesKeysAndKeyTypes) {
    TestIdentity ec = issue(KeyKind::P256, "Mari Maasikas");
    std::string pem = qb::Certificate::fromDer(ec.certDer())->pem();
    // Index 0 reads the subject and 1 the issuer, both as slash-separated attribute lists.
    EXPECT_EQ(qb::distinguishedName(pem, 0), "/O=Quillbarrow Test/CN=Mari Maasikas");
    EXPECT_EQ(qb::distinguishedName(pem, 1), "/O=Quillbarrow Test/CN=Test Root");
    EXPECT_EQ(qb::commonNameOfCertificate(pem, 0), "Mari Maasikas");
    // The key type code is 3 for an EC key, 1 for RSA, and 0 for unreadable input.
    EXPECT_EQ(qb::keyTypeOfCertificate(pem), 3);
    std::optional<qb::PublicKey> key = qb::publicKeyOfCertificate(pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->pem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(key->pem(), ec.publicKeyPem());

    // editCert re-signs the certificate under the root after the common name entry is removed, so
    // the certificate still reads but its common name comes back empty.
    TestIdentity noCommonName = editCert(ec, ca(), [](X509* c) {
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_ENTRY_free(
            X509_NAME_delete_entry(name, X509_NAME_get_index_by_NID(name, NID_commonName, -1)));
    });
    EXPECT_EQ(qb::commonNameOfCertificate(noCommonName.certPem(), 0), "");
    EXPECT_EQ(qb::keyTypeOfCertificate(issue(KeyKind::RSA2048).certPem()), 1);

    for (const std::string& unreadable : {std::string(), std::string("garbage")}) {
        EXPECT_EQ(qb::distinguishedName(unreadable, 0), "");
        EXPECT_EQ(qb::commonNameOfCertificate(unreadable, 1), "");
        EXPECT_FALSE(qb::publicKeyOfCertificate(unreadable));
        EXPECT_EQ(qb::keyTypeOfCertificate(unreadable), 0);
    }
}

// Names, fingerprints and filters read a certificate without decoding its key;
// the key functions still decode it, also after such a read, and a key OpenSSL
// cannot decode leaves the certificate readable.
TEST(Certificate, EveryKindOfKeyReadsTheSameWithoutItsKey) {
    // Replaces the key algorithm with an unregistered identifier and a four-byte key so OpenSSL
    // cannot decode the key, while the certificate itself still parses and keeps its names.
    TestIdentity unknownKey = editCert(issue(KeyKind::P256), ca(), [](X509* c) {
        static const unsigned char point[] = {4, 1, 2, 3};
        unsigned char* bits = static_cast<unsigned char*>(OPENSSL_memdup(point, sizeof point));
        X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(c), OBJ_txt2obj("1.2.3.4.5", 1), V_ASN1_UNDEF,
                               nullptr, bits, sizeof point);
    });
    // Ed25519 and RSA-PSS keys decode, yet their type code is 0 like the undecodable key; only RSA
    // and EC get nonzero codes.
    struct Case {
        TestIdentity identity;
        int keyType;
        bool keyDecodes;
    } cases[] = {{issue(KeyKind::RSA2048), 1, true}, {issue(KeyKind::P256), 3, true},
                 {issue(KeyKind::P521), 3, true},    {issue(KeyKind::Ed25519), 0, true},
                 {issue(KeyKind::RSAPSS), 0, true},  {unknownKey, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.subjectRfc2253() + " key type " + std::to_string(c.keyType));
        std::optional<qb::Certificate> face = qb::Certificate::fromDer(c.identity.certDer());
        ASSERT_TRUE(face);
        EXPECT_EQ(face->fingerprint(), c.identity.fingerprintHex());
        EXPECT_EQ(qb::distinguishedName(face->pem(), 0), "/O=Quillbarrow Test/CN=Test Signer");
        EXPECT_EQ(qb::commonNameOfCertificate(face->pem(), 1), "Test Root");
        qb::Filter byFingerprint;
        byFingerprint.fingerprint = c.identity.fingerprintHex();
        EXPECT_TRUE(
            qb::certificateMatchesFilters(face->pem(), *qb::encodeFilters({byFingerprint}), true));
        EXPECT_EQ(qb::keyTypeOfCertificate(face->pem()), c.keyType);
        EXPECT_EQ(qb::publicKeyOfCertificate(face->pem()).has_value(), c.keyDecodes);
    }
}

TEST(Certificate, RawECDSASignature) {
    const std::string data = "document hash";
    // The raw size is twice the curve's coordinate length: 32, 48 and 66 bytes per value give 64,
    // 96 and 132.
    for (auto [kind, size] : {std::pair{KeyKind::P256, 64u}, std::pair{KeyKind::P384, 96u},
                              std::pair{KeyKind::P521, 132u}}) {
        TestIdentity id = issue(kind);
        std::string pem = id.certPem();
        // Each round signs afresh, so the conversion meets r and s values whose DER encodings vary
        // in length.
        for (int round = 0; round < 8; ++round) {
            std::optional<std::vector<unsigned char>> raw =
                qb::rawECDSASignature(sign(id, data), pem);
            ASSERT_TRUE(raw);
            ASSERT_EQ(raw->size(), size);
            EXPECT_TRUE(verifyRaw(id, data, *raw));
        }
    }

    // No output is a failure, never an empty signature.
    TestIdentity p256 = issue(KeyKind::P256);
    std::vector<unsigned char> good = sign(p256, data);
    // Each of these gives no result instead of an empty vector: an RSA certificate, an empty DER
    // sequence, no bytes at all, an unreadable certificate, and a P-521 signature checked against
    // a P-256 certificate.
    EXPECT_FALSE(qb::rawECDSASignature(good, issue(KeyKind::RSA2048).certPem()));
    EXPECT_FALSE(qb::rawECDSASignature({0x30, 0x00}, p256.certPem()));
    EXPECT_FALSE(qb::rawECDSASignature({}, p256.certPem()));
    EXPECT_FALSE(qb::rawECDSASignature(good, "garbage"));
    EXPECT_FALSE(qb::rawECDSASignature(sign(issue(KeyKind::P521), data), p256.certPem()))
        << "r and s of a longer curve do not fit";
}

TEST(Certificate, MatchesFiltersThroughTheEncoder) {
    TestIdentity id = issue(KeyKind::P256);
    std::string pem = qb::Certificate::fromDer(id.certDer())->pem();
    qb::Filter byFingerprint;
    byFingerprint.fingerprint = id.fingerprintHex();
    qb::Filter qualified;
    qualified.hasQCStatement = true;

    // An empty filter list matches; a list matches when any one of its filters does, so a
    // qualified filter that fails on its own passes once the fingerprint filter joins it.
    EXPECT_TRUE(qb::certificateMatchesFilters(pem, *qb::encodeFilters({}), true));
    EXPECT_TRUE(qb::certificateMatchesFilters(pem, *qb::encodeFilters({byFingerprint}), true));
    EXPECT_FALSE(qb::certificateMatchesFilters(pem, *qb::encodeFilters({qualified}), false));
    EXPECT_TRUE(
        qb::certificateMatchesFilters(pem, *qb::encodeFilters({qualified, byFingerprint}), false));
    // A JSON object is no filter list; the boolean API reports that as no match.
    EXPECT_FALSE(qb::certificateMatchesFilters(pem, "{}", false)) << "-1 is no match";

    CertOptions expired;
    expired.key = KeyKind::P256;
    expired.notAfterOffset = -60;
    // The certificate expired 60 seconds ago: it fails with the validity check on and passes with
    // it off.
    std::string old = issueCert(ca(), expired).certPem();
    EXPECT_FALSE(qb::certificateMatchesFilters(old, "[]", true));
    EXPECT_TRUE(qb::certificateMatchesFilters(old, "[]", false));
}
