// Both signing modes end to end with keys of the certificate store (a real NSS
// database) and of a SoftHSM2 token, the mock service verifying every
// signature. One process per test: NSS opens one database per process.
#include <gtest/gtest.h>

#include "certificates/IdentityChooser.h"
#include "certificates/SigningProviderKeychain.h"
#include "certificates/SigningProviderPKCS11.h"
#include "platform/CertificateStore.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TestPki.h"
#include "tests/session/ExchangeTestSupport.h"

using namespace qb;
using namespace qb::test;

namespace {

// Expects one signed hash post, marked valid by the mock, carrying exactly `documents` entries.
void expectAllVerified(const MockSigningService& mock, size_t documents) {
    auto posted = mock.records("signedHashes");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].valid, std::optional<bool>(true));
    EXPECT_EQ(posted[0].documents.size(), documents);
}

}  // namespace

// The signer certificate and key are imported into a fresh NSS database, and the certificate store
// is pointed at it. A SIGN session then names that certificate, and the keychain provider finds it
// and signs three hashes.
TEST(RealKeySessions, SignWithAnRsaKeyOfTheCertificateStore) {
    TestIdentity ca = makeCA("Real Key CA");
    TestIdentity signer = issueCert(ca);
    NssDatabase db;
    db.importIdentity(signer, "signer");
    // The store location must be set before the keychain provider looks up any certificate.
    ASSERT_TRUE(CertificateStore::setLocation(db.location()));

    MockSigningService mock(R"({"sessions": [{"sessionId": "real-sign", "mode": "SIGN",
        "certificate": )" + jsonQuoted(signer.certPem()) +
                            R"(,
        "hashAlgorithm": "2.16.840.1.101.3.4.2.2",
        "documents": [{"documentId": "a"}, {"documentId": "b"}, {"documentId": "c"}]}]})");
    auto session = mockSession(mock, "real-sign", Mode::SIGN);
    ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");

    SigningProviderKeychain provider;
    ASSERT_EQ(provider.findCertificate(session->certificate()), 0);
    size_t steps = 0;
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [&] { ++steps; }));
    // The progress callable runs once per document, three times for three documents.
    EXPECT_EQ(steps, 3u);
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");
    expectAllVerified(mock, 3);
}

// Uses a P-256 CA and signer in the NSS database. Filters ask for digital signature key usage. Two
// pending replies make the unsigned hash fetch wait twice before the hashes arrive.
TEST(RealKeySessions, SelectCertificateAndSignWithAnEcKeyOfTheCertificateStore) {
    TestIdentity ca = makeCA("Real Key CA", KeyKind::P256);
    CertOptions options;
    options.key = KeyKind::P256;
    TestIdentity signer = issueCert(ca, options);
    NssDatabase db;
    db.importIdentity(signer, "signer");
    ASSERT_TRUE(CertificateStore::setLocation(db.location()));
    // Replaces the interactive choice: the first identity offered is taken, and none if the list
    // is empty. It is cleared with an empty chooser at the end of the test.
    setIdentityChooser([](const IdentityChooserRequest& r) -> std::optional<size_t> {
        return r.identities.empty() ? std::nullopt : std::optional<size_t>(0);
    });

    MockSigningService mock(R"({"sessions": [{"sessionId": "real-scas", "pending": 2,
        "filters": [{"keyUsage": {"digitalSignature": true}}],
        "documents": [{"documentId": "a"}, {"documentId": "b"}]}]})");
    auto session = mockSession(mock, "real-scas", Mode::SELECT_CERTIFICATE_AND_SIGN);
    // Created before the first exchange and kept for the whole test, so every wait of the pending
    // replies is recorded.
    SleepRecorder sleeps;
    ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");

    SigningProviderKeychain provider;
    std::string pem;
    ASSERT_EQ(provider.selectCertificate(false, session->filters(), pem), 0);
    session->setCertificate(pem);
    ASSERT_EQ(run([&](auto done) { session->postCertificate(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    // The two pending replies are answered here before the hashes come.
    ASSERT_EQ(run([&](auto done) { session->getUnsignedHashes([] { return false; }, done); }), 1);
    ASSERT_EQ(session->status().code, "OK");
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");
    expectAllVerified(mock, 2);
    setIdentityChooser({});
}

// The service names the certificate with LF line ends; only its CR LF form is
// the one the token signer finds.
TEST(RealKeySessions, SignWithASoftHsmTokenKey) {
    // A SoftHSM2 token gets the signer under the given id and label. The scripted dialog supplies
    // the PIN answer the token login asks for.
    SoftHsmToken token("Session Card");
    TestIdentity signer = issueCert(makeCA("Token CA"));
    token.addIdentity(signer, "01", "signer");
    ScriptedDialogs dialogs;
    dialogs.pinAnswers = {std::string("1234")};

    MockSigningService mock(R"({"sessions": [{"sessionId": "token-sign", "mode": "SIGN",
        "certificate": )" + jsonQuoted(signer.certPem()) +
                            R"(,
        "hashAlgorithm": "1.3.14.3.2.26",
        "documents": [{"documentId": "a"}, {"documentId": "b"}, {"documentId": "c"}]}]})");
    auto session = mockSession(mock, "token-sign", Mode::SIGN);
    ASSERT_EQ(run([&](auto done) { session->getSession(done); }), 1);
    ASSERT_EQ(session->status().code, "OK");

    SigningProviderPKCS11 provider(SoftHsmToken::kModulePath, false);
    ASSERT_TRUE(provider.isInitialized());
    // `findCertificate` is given the session's stored form of the certificate, not the PEM the
    // mock was given.
    ASSERT_EQ(provider.findCertificate(session->certificate()), 0);
    ASSERT_TRUE(session->signDocumentHashes(
        provider, [] { return false; }, [] {}));
    ASSERT_EQ(run([&](auto done) { session->postSignedHashes(done); }), 1);
    EXPECT_EQ(session->status().code, "OK");
    // All three signatures made with the token key are verified by the mock.
    expectAllVerified(mock, 3);
}
