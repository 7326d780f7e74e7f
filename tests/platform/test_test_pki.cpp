// The certificate generator that the other tests stand on.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"

using namespace qb::test;

TEST(TestPki, IssuedCertificatesVerifyAndCarryWhatWasAsked) {
    TestIdentity ca = makeCA("Test Root");
    struct Case {
        KeyKind key;
        int baseId;
    } cases[] = {{KeyKind::RSA2048, EVP_PKEY_RSA},     {KeyKind::P256, EVP_PKEY_EC},
                 {KeyKind::P384, EVP_PKEY_EC},         {KeyKind::P521, EVP_PKEY_EC},
                 {KeyKind::Ed25519, EVP_PKEY_ED25519}, {KeyKind::Ed448, EVP_PKEY_ED448},
                 {KeyKind::RSAPSS, EVP_PKEY_RSA_PSS}};
    for (const auto& c : cases) {
        CertOptions o;
        o.key = c.key;
        o.serialHex = "00A1";
        o.qcStatementsDer = qcStatements(true, true, {"0.4.0.1862.1.6.1"});
        o.authorityKeyIdentifier = CertOptions::Aki{true, true};
        TestIdentity id = issueCert(ca, o);
        EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(id.cert.get())), c.baseId);
        EXPECT_EQ(X509_verify(id.cert.get(), ca.key.get()), 1);
        EXPECT_EQ(id.serialHex(), "A1");
        EXPECT_EQ(id.fingerprintHex().size(), 40u);
        EXPECT_EQ(X509_get_key_usage(id.cert.get()), 0xC0u);
        EXPECT_GE(X509_get_ext_by_NID(id.cert.get(), NID_qcStatements, -1), 0);
        auto* aki = static_cast<AUTHORITY_KEYID*>(
            X509_get_ext_d2i(id.cert.get(), NID_authority_key_identifier, nullptr, nullptr));
        ASSERT_NE(aki, nullptr);
        EXPECT_NE(aki->keyid, nullptr);
        EXPECT_NE(aki->issuer, nullptr);
        EXPECT_NE(aki->serial, nullptr);
        AUTHORITY_KEYID_free(aki);
        EXPECT_NE(parseCertPem(id.certPem()), nullptr);
    }
}

TEST(TestPki, ValidityAndMissingExtensions) {
    TestIdentity ca = makeCA("Test Root");
    CertOptions o;
    o.keyUsage.reset();
    o.authorityKeyIdentifier.reset();
    o.notBeforeOffset = -10 * 86400;
    o.notAfterOffset = -86400;
    TestIdentity expired = issueCert(ca, o);
    EXPECT_EQ(X509_get_key_usage(expired.cert.get()), UINT32_MAX);
    EXPECT_LT(X509_get_ext_by_NID(expired.cert.get(), NID_authority_key_identifier, -1), 0);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(expired.cert.get())), -1);
}

TEST(TestPki, Pkcs12OpensWithItsPassword) {
    TempDir dir;
    TestIdentity ca = makeCA("Test Root", KeyKind::P256);
    TestIdentity id = issueCert(ca, {});
    std::string path = id.writePkcs12(dir.file("id.p12"), "secret");
    EXPECT_EQ(
        runCommand("openssl pkcs12 -in " + shellQuote(path) + " -passin pass:secret -nodes -noout"),
        0);
    EXPECT_NE(runCommand("openssl pkcs12 -in " + shellQuote(path) +
                         " -passin pass:wrong -nodes -noout 2>/dev/null"),
              0);
}
