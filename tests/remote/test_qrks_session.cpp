// A whole session signed through QRKS: the mock signing service hands out the
// hashes and verifies the signatures that the mock QRKS made with the chosen
// certificate's key, approved in the (scripted) mobile app.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/Workers.h"
#include "session/SigningSession.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/remote/QrksTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::qrks;

namespace {

// Runs one exchange and waits for its completion and its request thread.
void exchange(const std::function<void(SigningSession::Completion)>& start) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    start([&] {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    }
    waitForWorkers();
}

}  // namespace

class QrksSession : public QrksTest {};

TEST_F(QrksSession, SelectCertificateAndSignThroughQrks) {
    for (KeyKind kind : {KeyKind::P256, KeyKind::RSA2048}) {
        SCOPED_TRACE(kind == KeyKind::P256 ? "P-256" : "RSA");
        MockSigningService service(R"({"sessions": [{"sessionId": "qrks", "pending": 1,
            "hashAlgorithm": "2.16.840.1.101.3.4.2.3",
            "filters": [{"keyUsage": {"nonRepudiation": true}}],
            "documents": [{"documentId": "a"}, {"documentId": "b"}, {"documentId": "c"}]}]})");
        MockQrks qrks(qrksIdentity(kind));
        qrks.update([](MockQrks::Behaviour& b) { b.approvalPolls = 2; });
        ScriptedDialogs dialogs;
        SleepRecorder sleeps;

        auto session = SigningSession::create();
        session->loadUrlJson(R"({"sessionUrl":")" + service.sessionUrl() +
                             R"(","sessionId":"qrks","mode":"SELECT_CERTIFICATE_AND_SIGN"})");
        session->appendWhiteList({"127.0.0.1"});
        exchange([&](auto done) { session->getSession(done); });
        ASSERT_EQ(session->status().code, "OK");

        // The log-in as the window runs it, off the main thread.
        auto sheets = std::make_shared<ScriptedSheets>();
        credentials = ScriptedCredentials{};
        credentials.passwords.push_back({std::string("login secret"), true});
        credentials.keyPasswords.push_back({std::string("key secret"), true});
        auto provider = this->provider(qrks, sheets);
        ASSERT_TRUE(provider->loadConfig());
        ASSERT_TRUE(provider->getCertificates());

        std::string pem;
        ASSERT_EQ(provider->selectCertificate(true, session->filters(), pem), 0);
        ASSERT_EQ(dialogs.offered.size(), 1u);
        session->setCertificate(pem);
        exchange([&](auto done) { session->postCertificate(done); });
        ASSERT_EQ(session->status().code, "OK");
        exchange([&](auto done) { session->getUnsignedHashes([] { return false; }, done); });
        ASSERT_EQ(session->status().code, "OK");

        size_t steps = 0;
        ASSERT_TRUE(session->signDocumentHashes(
            *provider, [] { return false; }, [&] { ++steps; }));
        EXPECT_EQ(steps, 3u);
        exchange([&](auto done) { session->postSignedHashes(done); });
        EXPECT_EQ(session->status().code, "OK");

        auto posted = service.records("signedHashes");
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].valid, std::optional<bool>(true));
        EXPECT_EQ(posted[0].documents.size(), 3u);
        for (const auto& [id, valid] : posted[0].documents)
            EXPECT_TRUE(valid) << id;

        // Both passwords were kept as the user asked: the key password only
        // now that the service has signed with it.
        EXPECT_EQ(InternetPassword("127.0.0.1", "anna").load(), std::string("login secret"));
        EXPECT_EQ(InternetPassword("127.0.0.1", qrksIdentity(kind).fingerprintHex()).load(),
                  std::string("key secret"));
        EXPECT_TRUE(alerts.entries().empty());
        clearKeptPasswords();
    }
}
