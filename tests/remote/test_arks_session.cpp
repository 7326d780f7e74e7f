// A whole session in "SELECT_CERTIFICATE_AND_SIGN" signed through ARKS: the
// mock ARKS service holds the key, the mock signing service verifies.
#include <gtest/gtest.h>

#include "session/SigningSession.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/remote/ARKSTestSupport.h"
#include "tests/session/ExchangeTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::arks;

// The ARKS mock answers with TapVouch, one waiting poll then an approval. The signing-service
// session asks for digitalSignature certificates and holds three documents.
TEST_F(ARKSTest, ASelectCertificateAndSignSessionSignsThroughARKS) {
    // The EC key's signatures need the conversion to r and s on the way.
    mock.addSigning([] {
        ARKSMockSigning s;
        s.secondFactor = "TapVouch";
        s.secureIdTapVouch = "A1B2";
        s.statuses = {"WAITING_FOR_APPROVAL", "APPROVED"};
        return s;
    }());
    // Started after the ARKS mock: its deployment is the one in force, and it
    // trusts the same test CA.
    MockSigningService service(R"({"sessions": [{"sessionId": "arks-scas", "pending": 1,
        "filters": [{"keyUsage": {"digitalSignature": true}}],
        "documents": [{"documentId": "a"}, {"documentId": "b"}, {"documentId": "c"}]}]})");
    auto session = mockSession(service, "arks-scas", "SELECT_CERTIFICATE_AND_SIGN");
    ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");

    credentials.passwords = {std::string(kPassword)};
    auto parent = std::make_shared<ScriptedSheetParent>();
    SigningProviderARKS provider(parent, mock.baseUrl(), kUser, credentials.passwordProvider(),
                                 credentials.pinCodeProvider());
    ASSERT_TRUE(provider.login());
    // The chooser picks the second PEM only when exactly two are offered, so the EC fingerprint
    // check below also proves that both signers passed the session's filter.
    dialogs.choose = [](const std::vector<std::string>& pems) -> std::optional<std::string> {
        return pems.size() == 2 ? std::optional<std::string>(pems[1]) : std::nullopt;
    };
    std::string pem;
    ASSERT_EQ(provider.selectCertificate(false, session->filters(), pem), 0);
    ASSERT_EQ(Certificate::fromPem(pem)->fingerprint(), arksEcSigner().fingerprintHex());
    session->setCertificate(pem);
    ASSERT_EQ(run([&](auto done) { session->postCertificate(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    // The cancel checks passed here and to signDocumentHashes never fire, so every step runs to
    // its end.
    ASSERT_EQ(run([&](auto done) { session->getUnsignedHashes([] { return false; }, done); }), 1);
    ASSERT_EQ(session->status().code, "OK");

    // All three hashes go out in one start request. The two status polls match the two scripted
    // statuses. The secure id is shown once, on a sheet that is closed once.
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");

    auto posted = service.records("signedHashes");
    ASSERT_EQ(posted.size(), 1u);
    // valid is the signing service's own verification of the posted signatures.
    EXPECT_EQ(posted[0].valid, std::optional<bool>(true));
    EXPECT_EQ(posted[0].documents.size(), 3u);
    auto start = mock.requests("signHashesStart");
    ASSERT_EQ(start.size(), 1u) << "one batch for all documents";
    EXPECT_EQ(start[0].values("unsignedHashValue").size(), 3u);
    EXPECT_EQ(mock.requests("signHashesStatus").size(), 2u);
    EXPECT_EQ(parent->shown, std::vector<std::string>{"A1B2"});
    EXPECT_EQ(*parent->closes, 1);
    EXPECT_TRUE(alerts.entries().empty());
}
