// The application's token provider over SoftHSM2, through the interface every
// signing provider offers.
#include <gtest/gtest.h>

#include "certificates/Certificate.h"
#include "certificates/SigningProviderPKCS11.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"

using namespace qb::test;

namespace {

// OID of SHA-256, the hash algorithm named in every signHash call of this file except the one
// expected to return 2.
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

// The identities are made once per suite, but each test gets a fresh token holding the RSA
// identity under id "01" and the EC identity under "02".
class TokenProviderTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Built on the heap once for the whole suite; the CA comes first because both holders'
        // certificates are issued by it.
        ca_ = new TestIdentity(makeCA("Provider Test CA"));
        ec_ = new TestIdentity(issueCert(*ca_, KeyKind::P256, "EC Holder"));
        rsa_ = new TestIdentity(issueCert(*ca_, KeyKind::RSA2048, "RSA Holder"));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete ec_;
        delete rsa_;
    }

    // With both identities on the token, an unfiltered selection offers two certificates, as
    // checked after the cancelled choice below.
    void SetUp() override {
        token.addIdentity(*rsa_, "01", "rsa");
        token.addIdentity(*ec_, "02", "ec");
    }

    // The PEM text after a round trip through qb::Certificate, which is what provider results and
    // offered lists are compared with.
    static std::string canonical(const TestIdentity& id) {
        return qb::Certificate::fromPem(id.certPem())->pem();
    }

    static TestIdentity* ca_;
    static TestIdentity* ec_;
    static TestIdentity* rsa_;
    SoftHsmToken token{"Card #0001"};
    ScriptedDialogs dialogs;
};

TestIdentity* TokenProviderTest::ca_ = nullptr;
TestIdentity* TokenProviderTest::ec_ = nullptr;
TestIdentity* TokenProviderTest::rsa_ = nullptr;

TEST_F(TokenProviderTest, ChoosesAndSignsWithTheTokenKey) {
    qb::SigningProviderPKCS11 provider(SoftHsmToken::kModulePath, false);
    ASSERT_TRUE(provider.isInitialized());

    // Filters reach the signer: only the EC certificate passes its fingerprint.
    qb::Filter onlyEc;
    onlyEc.fingerprint = ec_->fingerprintHex();
    std::string certificate = "earlier";
    // The fingerprint filter leaves only the EC certificate, so the dialog is offered one entry
    // and its pick is written to certificate with result 0.
    ASSERT_EQ(provider.selectCertificate(true, {onlyEc}, certificate), 0);
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_EQ(dialogs.offered[0], std::vector<std::string>{canonical(*ec_)});
    // The token's PEM text is the certificate face's canonical text.
    EXPECT_EQ(certificate, canonical(*ec_));

    provider.beginSigning(2);
    // One answer covers both hashes: within the run begun with beginSigning(2), the PIN is asked
    // once, so pinTargets ends at one entry.
    dialogs.pinAnswers = {token.userPin()};
    for (int i = 0; i < 2; ++i) {
        std::string hash = randomBytes(32);
        std::string signature;
        ASSERT_EQ(provider.signHash(kSha256, base64(hash), signature), 0);
        auto raw = decodeBase64Lines(signature);
        ASSERT_TRUE(raw);
        EXPECT_TRUE(verifyRawEcdsa(ec_->key.get(), hash, *raw));
    }
    EXPECT_EQ(dialogs.pinTargets.size(), 1u);
    provider.endSigning();

    // The PINs went with endSigning: the next run asks again.
    provider.beginSigning(1);
    dialogs.pinAnswers = {token.userPin()};
    std::string signature;
    EXPECT_EQ(provider.signHash(kSha256, base64(randomBytes(32)), signature), 0);
    provider.endSigning();
    EXPECT_EQ(dialogs.pinTargets.size(), 2u);

    // Once endSigning has ended the run, signHashes returns -1 and leaves the vector's old
    // contents in place.
    std::vector<std::string> signatures = {"untouched"};
    EXPECT_EQ(provider.signHashes(kSha256, {base64(randomBytes(32))}, signatures), -1);
    EXPECT_EQ(signatures, std::vector<std::string>{"untouched"});
}

TEST_F(TokenProviderTest, CancelAndWrongPinLeaveTheTextsAlone) {
    qb::SigningProviderPKCS11 provider(SoftHsmToken::kModulePath, true);
    // A chooser that returns nothing counts as a cancel, giving 1 and leaving certificate
    // unchanged.
    dialogs.choose = [](const std::vector<std::string>&) { return std::nullopt; };
    std::string certificate = "earlier";
    EXPECT_EQ(provider.selectCertificate(false, {}, certificate), 1);
    EXPECT_EQ(certificate, "earlier");
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_EQ(dialogs.offered[0].size(), 2u);

    ASSERT_EQ(provider.findCertificate(canonical(*rsa_)), 0);
    provider.beginSigning(1);
    std::string signature = "earlier";
    // Results traced here: a cancelled PIN prompt gives 1, the wrong PIN "0000" gives -1, and a
    // different hash OID gives 2; signature keeps "earlier" throughout.
    dialogs.pinAnswers = {std::nullopt};
    EXPECT_EQ(provider.signHash(kSha256, base64(randomBytes(32)), signature), 1);
    dialogs.pinAnswers = {"0000"};
    EXPECT_EQ(provider.signHash(kSha256, base64(randomBytes(32)), signature), -1);
    EXPECT_EQ(provider.signHash("2.16.840.1.101.3.4.2.3", base64(randomBytes(32)), signature), 2);
    EXPECT_EQ(signature, "earlier");
    provider.endSigning();
}

TEST_F(TokenProviderTest, FindsOnlyCertificatesOnTheToken) {
    qb::SigningProviderPKCS11 provider(SoftHsmToken::kModulePath, false);
    EXPECT_EQ(provider.findCertificate(canonical(*rsa_)), 0);
    // A certificate missing from the token and text that is no certificate both give 2.
    EXPECT_EQ(provider.findCertificate(canonical(*ca_)), 2);
    EXPECT_EQ(provider.findCertificate("no certificate"), 2);
}

TEST(TokenProvider, ModuleThatDoesNotLoadIsReportedAndFindsNothing) {
    // A module that does not load leaves the provider uninitialized, yet it can still be queried,
    // and it finds nothing.
    qb::SigningProviderPKCS11 provider("/nonexistent/opensc-pkcs11.so", false);
    EXPECT_FALSE(provider.isInitialized());
    EXPECT_EQ(provider.findCertificate("-----BEGIN CERTIFICATE-----"), 2);
}

}  // namespace
