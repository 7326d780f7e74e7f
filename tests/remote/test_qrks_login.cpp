// The QRKS log-in against the mock: the configuration with its bounded
// polling interval, the certificate download with the kept log-in password,
// and the certificate choice.
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "tests/fixtures/ScriptedDialogs.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/QrksTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::qrks;

class QrksLogin : public QrksTest {};

// Replaces pollingTimeInterval in the mock's configuration and checks the millisecond value the
// provider derives from it.
TEST_F(QrksLogin, ConfigurationAndItsPollingInterval) {
    struct Case {
        const char* value;  // as written in the file; nullptr leaves the key out
        long expectedMs;
    };
    // 500 and 5000 are kept. A missing key, 1.5, the string "2000" and a 20-digit number fall back
    // to 1000. 0, -20 and 100 come out as 100, and 86400000 is capped at 5000, so the accepted
    // range is 100 to 5000 inclusive.
    for (const Case& c :
         {Case{"500", 500}, Case{nullptr, 1000}, Case{"1.5", 1000}, Case{"\"2000\"", 1000},
          Case{"0", 100}, Case{"-20", 100}, Case{"100", 100}, Case{"5000", 5000},
          Case{"86400000", 5000}, Case{"99999999999999999999", 1000}}) {
        SCOPED_TRACE(c.value ? c.value : "missing");
        MockQrks mock(qrksIdentity());
        std::string config = mock.configJson();
        // Cutting at this member assumes it is the last one in the mock's configuration.
        // Everything from its comma is replaced by the new member and the closing brace, or by the
        // brace alone.
        const auto at = config.find(R"(,"pollingTimeInterval")");
        config = config.substr(0, at) +
                 (c.value ? std::string(R"(,"pollingTimeInterval":)") + c.value + "}"
                          : std::string("}"));
        mock.setConfig(config);
        auto provider = this->provider(mock);
        ASSERT_TRUE(provider->loadConfig());
        EXPECT_EQ(provider->pollingTimeInterval().count(), c.expectedMs);
        // The start URL is the mock's base URL, and the connector status URL ends in a slash.
        EXPECT_EQ(provider->startURL(), mock.baseURL());
        EXPECT_EQ(provider->statusTapVouchConnectorURL().back(), '/');
    }
}

// The interval found in the configuration is the one every poll waits.
TEST_F(QrksLogin, PollsWaitTheConfiguredInterval) {
    MockQrks mock(qrksIdentity());
    mock.update([](MockQrks::Behaviour& b) {
        b.pollingTimeInterval = 250;
        b.startPolls = 3;
    });
    auto provider = loggedIn(mock);
    // A cancelled key-password answer makes runSigning return false. The only pauses recorded are
    // therefore the three start polls, each 250 ms long.
    credentials.keyPasswords.push_back({std::nullopt, false});
    SleepRecorder sleeps;
    EXPECT_FALSE(provider->runSigning({}));
    EXPECT_EQ(sleeps.durations(), (std::vector<long>{250, 250, 250}));
}

TEST_F(QrksLogin, ConfigurationThatCannotBeRead) {
    // A 404, HTML with status 200, and a JSON array instead of an object each make loadConfig fail
    // with one "Error!" alert.
    for (const ScriptedReply& reply :
         {ScriptedReply::json(404, "{}"), ScriptedReply::typed(200, "text/html", "<p/>"),
          ScriptedReply::json(200, "[]")}) {
        SCOPED_TRACE(reply.body);
        MockQrks mock(qrksIdentity());
        mock.queue("config", reply);
        alerts.clear();
        EXPECT_FALSE(provider(mock)->loadConfig());
        EXPECT_EQ(alertTexts(), std::vector<std::string>{"Error!"});
    }
}

// Missing URLs stay empty: a request below one is refused, never sent.
TEST_F(QrksLogin, MissingUrlsAreRefusedWhenUsed) {
    MockQrks mock(qrksIdentity());
    // An empty object still loads, leaving every URL empty.
    mock.setConfig("{}");
    auto provider = this->provider(mock);
    ASSERT_TRUE(provider->loadConfig());
    EXPECT_EQ(provider->otpURL(), "");
    EXPECT_FALSE(provider->setOTP(std::string("1"), std::nullopt));
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"Non-secure protocol!"});
    // With an empty base, the logged URL is the bare path.
    EXPECT_TRUE(log.contains("url: /api/v1/setOTP\n"));

    // The certificate download still reads the keychain and asks for the
    // password before its URL is refused.
    alerts.clear();
    // Ticked, yet nothing is stored, because no download succeeds. The refusal alert is followed
    // by a general "Error!".
    credentials.passwords.push_back({std::string("login secret"), true});
    EXPECT_FALSE(provider->getCertificates());
    EXPECT_EQ(credentials.asked, std::vector<std::string>{"password anna"});
    EXPECT_EQ(alertTexts(), (std::vector<std::string>{"Non-secure protocol!", "Error!"}));
    EXPECT_EQ(mock.sequence(), std::vector<std::string>{"config"});
    EXPECT_FALSE(InternetPassword("127.0.0.1", "anna").load());
}

// The log-in password: from the keychain, else the dialog; kept only after a
// download that succeeded with the box ticked; removed on HTTP 401.
TEST_F(QrksLogin, LogInPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> kept;
        std::optional<ScriptedCredentials::Answer> typed;
        bool result;
        std::vector<std::string> alerts;
        std::optional<std::string> keptAfter;
        size_t downloads;
    };
    // Stored passwords are used without a dialog. A 401 gives "Wrong password!" and removes the
    // stored one. A typed wrong password is not kept even when ticked, and a cancelled dialog
    // sends no download.
    const std::vector<Case> cases = {
        {"typed, box ticked",
         std::nullopt,
         ScriptedCredentials::Answer{"login secret", true},
         true,
         {},
         std::string("login secret"),
         1},
        {"typed, box not ticked",
         std::nullopt,
         ScriptedCredentials::Answer{"login secret", false},
         true,
         {},
         std::nullopt,
         1},
        {"kept",
         std::string("login secret"),
         std::nullopt,
         true,
         {},
         std::string("login secret"),
         1},
        {"kept but wrong",
         std::string("old secret"),
         std::nullopt,
         false,
         {"Wrong password!"},
         std::nullopt,
         1},
        {"typed wrong, box ticked",
         std::nullopt,
         ScriptedCredentials::Answer{"typo", true},
         false,
         {"Wrong password!"},
         std::nullopt,
         1},
        {"dialog cancelled",
         std::nullopt,
         ScriptedCredentials::Answer{std::nullopt, true},
         false,
         {},
         std::nullopt,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keychain and scripted credentials are reset for each case, so no earlier case's password
        // leaks into the next.
        clearKeptPasswords();
        if (c.kept)
            InternetPassword("127.0.0.1", "anna").store(*c.kept);
        MockQrks mock(qrksIdentity());
        credentials = ScriptedCredentials{};
        if (c.typed)
            credentials.passwords.push_back(*c.typed);
        alerts.clear();
        auto provider = this->provider(mock);
        ASSERT_TRUE(provider->loadConfig());
        EXPECT_EQ(provider->getCertificates(), c.result);
        EXPECT_EQ(alertTexts(), c.alerts);
        EXPECT_EQ(InternetPassword("127.0.0.1", "anna").load(), c.keptAfter);
        EXPECT_EQ(mock.requests("getCertificates").size(), c.downloads);
        // Asked exactly once when nothing was stored, and never when a password was, even a
        // refused one; there is no second attempt within the call.
        EXPECT_EQ(credentials.asked.size(), c.kept ? 0u : 1u);
        // The mock holds one certificate, so success yields exactly one.
        EXPECT_EQ(provider->certificates().size(), c.result ? 1u : 0u);
    }
}

// After a kept password was refused the next log-in asks the user again.
// A log-in cancelled at any step goes no further: no dialog after the
// cancellation, no further request, no alert, and a password typed with the
// box ticked is not kept.
TEST_F(QrksLogin, ACancelledLogInGoesNoFurther) {
    struct Case {
        std::string when;
        std::vector<std::string> asked;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"before it starts", {}, {}},
        {"during the configuration request", {}, {"config"}},
        {"while the password dialog is up", {"password anna"}, {"config"}},
        {"during the certificates request", {"password anna"}, {"config", "getCertificates"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        MockQrks mock(qrksIdentity());
        credentials = ScriptedCredentials{};
        credentials.passwords.push_back({std::string("login secret"), true});
        // Set from the start only for the first case; the dialog case sets it from whileUp.
        std::atomic<bool> canceled{c.when == "before it starts"};
        credentials.whileUp = [&](const std::string&) {
            if (c.when == "while the password dialog is up")
                canceled = true;
        };
        auto p = provider(mock);
        // A request counts as under way once the service has it.
        p->setCancelCheck([&] {
            if (c.when == "during the configuration request")
                return !mock.requests("config").empty();
            if (c.when == "during the certificates request")
                return !mock.requests("getCertificates").empty();
            return canceled.load();
        });
        alerts.clear();
        // Because of the short-circuit, getCertificates runs only after a successful loadConfig;
        // either failing satisfies the check.
        EXPECT_FALSE(p->loadConfig() && p->getCertificates());
        EXPECT_EQ(credentials.asked, c.asked);
        EXPECT_EQ(mock.sequence(), c.sent);
        EXPECT_EQ(alertTexts(), std::vector<std::string>{});
        EXPECT_FALSE(InternetPassword("127.0.0.1", "anna").load());
    }
}

// The first provider's stored wrong password is refused and removed. The second provider therefore
// asks once and succeeds with the unticked typed password.
TEST_F(QrksLogin, RefusedKeptPasswordIsAskedForNextTime) {
    InternetPassword("127.0.0.1", "anna").store("old secret");
    MockQrks mock(qrksIdentity());
    auto first = provider(mock);
    ASSERT_TRUE(first->loadConfig());
    EXPECT_FALSE(first->getCertificates());
    credentials.passwords.push_back({std::string("login secret"), false});
    auto second = provider(mock);
    ASSERT_TRUE(second->loadConfig());
    EXPECT_TRUE(second->getCertificates());
    EXPECT_EQ(credentials.asked, std::vector<std::string>{"password anna"});
}

TEST_F(QrksLogin, CertificateEntriesThatDoNotReadAreSkipped) {
    MockQrks mock(qrksIdentity());
    const TestIdentity& ec = qrksIdentity(KeyKind::P256);
    std::string der = base64(qrksIdentity().certDer());
    // Six entries: good RSA DER, text that is not base64, base64 that is not a certificate, an
    // empty object, a number, and good EC DER. Only the first and last survive, in that order.
    mock.queue("getCertificates",
               ScriptedReply::json(
                   200, R"({"certificates":[{"base64EncodedDER":")" + der +
                            R"("},{"base64EncodedDER":"not base64!"},{"base64EncodedDER":")" +
                            base64("no certificate") + R"("},{},{"base64EncodedDER":7},)" +
                            R"({"base64EncodedDER":")" + base64(ec.certDer()) + R"("}]})"));
    credentials.passwords.push_back({std::string("login secret"), false});
    auto provider = this->provider(mock);
    ASSERT_TRUE(provider->loadConfig());
    ASSERT_TRUE(provider->getCertificates());
    ASSERT_EQ(provider->certificates().size(), 2u);
    EXPECT_EQ(provider->certificates()[0].fingerprint(), qrksIdentity().fingerprintHex());
    EXPECT_EQ(provider->certificates()[1].fingerprint(), ec.fingerprintHex());
}

TEST_F(QrksLogin, FindCertificate) {
    MockQrks mock(qrksIdentity());
    auto provider = loggedIn(mock);
    // Another line layout of the same certificate: found, kept as given.
    std::string crlf;
    for (char c : qrksIdentity().certPem())
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The certificate is matched by content regardless of line endings, and the given text is
    // stored unchanged.
    EXPECT_EQ(provider->findCertificate(crlf), 0);
    EXPECT_EQ(provider->selectedCertificateInPEM(), crlf);
    for (const std::string& other : {qrksIdentity(KeyKind::P256).certPem(), std::string("junk")}) {
        LogCapture caseLog;
        // A certificate the service lacks and unparseable text both return 2, log, and leave the
        // earlier selection in place.
        EXPECT_EQ(provider->findCertificate(other), 2);
        EXPECT_TRUE(caseLog.contains("failed to find certificate:\n"));
        EXPECT_EQ(provider->selectedCertificateInPEM(), crlf);
    }
    std::string signature = "unchanged";
    // The single-hash entry returns -1 here and leaves its output string as it was.
    EXPECT_EQ(provider->signHash("2.16.840.1.101.3.4.2.1", "aGFzaA==", signature), -1);
    EXPECT_EQ(signature, "unchanged");
}

// The chooser is shown with the certificates that pass the filters, also
// when none does; its answer becomes the certificate to sign with.
TEST_F(QrksLogin, SelectCertificate) {
    MockQrks mock(qrksIdentity());
    auto provider = loggedIn(mock);
    ScriptedDialogs dialogs;
    Filter mustBeOther;
    // The EC identity's fingerprint, which the mock built with the RSA identity does not hold, so
    // no certificate passes.
    mustBeOther.fingerprint = qrksIdentity(KeyKind::P256).fingerprintHex();

    std::string chosen = "untouched";
    // With no filters, the one certificate is offered, and the answer is written to chosen and
    // selected.
    EXPECT_EQ(provider->selectCertificate(false, {}, chosen), 0);
    ASSERT_EQ(dialogs.offered.size(), 1u);
    ASSERT_EQ(dialogs.offered[0].size(), 1u);
    EXPECT_EQ(chosen, dialogs.offered[0][0]);
    EXPECT_EQ(provider->selectedCertificateInPEM(), chosen);

    chosen = "untouched";
    // Returns 1 after showing an empty list. chosen is untouched, and the previous selection is
    // cleared.
    EXPECT_EQ(provider->selectCertificate(false, {mustBeOther}, chosen), 1);
    ASSERT_EQ(dialogs.offered.size(), 2u);
    EXPECT_TRUE(dialogs.offered[1].empty());
    EXPECT_EQ(chosen, "untouched");
    EXPECT_FALSE(provider->selectedCertificateInPEM().has_value());
}
