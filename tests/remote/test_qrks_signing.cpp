// The QRKS signing run against the mock service: the ways through the run,
// the countdown before a retry, the error codes with their alerts and kept
// passwords, the poll limits and the mobile approval.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Json.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/QrksTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::qrks;

namespace {

const std::vector<std::string> kHashes = {
    base64(std::string(32, '\x01')),
    base64(std::string(32, '\x02')),
};

std::vector<std::string> signingRequests(const MockQrks& mock) {
    std::vector<std::string> out;
    for (const auto& e : mock.sequence()) {
        if (e != "config" && e != "getCertificates")
            out.push_back(e);
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string member(const std::string& body, const char* key) {
    auto json = parseJson(body);
    return json ? jsonText(*json, key).value_or("<none>") : "<no json>";
}

bool hasMember(const std::string& body, const char* key) {
    auto json = parseJson(body);
    return json && jsonMember(*json, key);
}

}  // namespace

class QrksSigning : public QrksTest {};

// The ways through a run by the one-time-password generator the service
// names: the dialog for "External", the mobile approval otherwise, and the
// requests the service saw, in order.
TEST_F(QrksSigning, PathsByGenerator) {
    struct Case {
        std::string generator;
        bool approval;
    };
    for (const Case& c : {Case{"External", false}, Case{"TapVouch", true}, Case{"", true},
                          Case{"Something", true}}) {
        SCOPED_TRACE(c.generator);
        MockQrks mock(qrksIdentity());
        mock.update([&](MockQrks::Behaviour& b) { b.otpGenerator = c.generator; });
        auto sheets = std::make_shared<ScriptedSheets>();
        auto provider = loggedIn(mock, sheets);
        credentials.keyPasswords.push_back({std::string("key secret"), false});
        credentials.otps.push_back(std::string("424242"));
        SleepRecorder sleeps;
        LogCapture log;

        std::vector<std::string> signatures;
        ASSERT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 0);
        ASSERT_EQ(signatures.size(), 2u);
        EXPECT_TRUE(alerts.entries().empty());

        // The key password is asked for first, then the one-time password.
        std::vector<std::string> asked = {"keypassword"};
        if (!c.approval)
            asked.push_back("otp");
        EXPECT_EQ(credentials.asked, asked);

        // start, status (start), status (waiting on start ends), approval,
        // setOTP, status, setKeyPassword, status (signing), status (OK).
        std::vector<std::string> expected = {"startSign", "statusSign", "statusSign"};
        if (c.approval)
            expected = expected + std::vector<std::string>{"connectorStart", "connectorStatus",
                                                           "connectorStatus"};
        expected = expected + std::vector<std::string>{"setOTP", "statusSign", "setKeyPassword",
                                                       "statusSign", "statusSign"};
        EXPECT_EQ(signingRequests(mock), expected);

        // The salt of the approval goes to the connector and with the key
        // password; without the approval there is none.
        auto kp = mock.bodies("setKeyPassword");
        ASSERT_EQ(kp.size(), 1u);
        if (c.approval) {
            std::string salt = member(mock.bodies("connectorStart")[0], "salt");
            EXPECT_EQ(salt.size(), 16u);
            EXPECT_EQ(member(kp[0], "salt"), salt);
            EXPECT_EQ(member(mock.bodies("setOTP")[0], "evidence"), MockQrks::evidenceFor(salt));
            EXPECT_FALSE(hasMember(mock.bodies("setOTP")[0], "otp"));
            // The hashes travel in the connector's token, not in the body.
            EXPECT_FALSE(hasMember(mock.bodies("connectorStart")[0], "unsignedhashes"));
            std::vector<std::string> tagged = {"{SHA-256}" + kHashes[0], "{SHA-256}" + kHashes[1]};
            EXPECT_EQ(sheets->events(),
                      (std::vector<std::string>{"approval sheet " + computeSecureID(salt, tagged),
                                                "close"}));
            EXPECT_EQ(log.count("tapvouch finished in "), 1u);
        } else {
            EXPECT_FALSE(hasMember(kp[0], "salt"));
            EXPECT_EQ(member(mock.bodies("setOTP")[0], "otp"), "424242");
            EXPECT_TRUE(sheets->events().empty());
        }
        EXPECT_EQ(log.count("sign finished in "), 1u);
        // Every pause of the run is the configured interval.
        for (long ms : sleeps.durations())
            EXPECT_EQ(ms, 1000);
        // Nothing secret reaches the log.
        for (const char* secret : {"service-token-", "connector-token-", "approval-token-",
                                   "evidence-of-", "key secret", "424242", "login secret"})
            EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

// The service may skip stages: a run that finds "OK" right after the start
// still asks for the key password but sends it nowhere.
TEST_F(QrksSigning, StagesTheServiceSkipsAreSkipped) {
    MockQrks mock(qrksIdentity());
    mock.queue("statusSign", ScriptedReply::json(200, R"({"status":"OK","signedhashes":[]})"));
    auto provider = loggedIn(mock);
    credentials.keyPasswords.push_back({std::string("key secret"), true});
    SleepRecorder sleeps;
    EXPECT_TRUE(provider->runSigning({}));
    EXPECT_EQ(credentials.asked, std::vector<std::string>{"keypassword"});
    EXPECT_EQ(signingRequests(mock), (std::vector<std::string>{"startSign", "statusSign"}));
    EXPECT_EQ(sleeps.count(), 0u);
    // Signed: the typed key password is kept as asked.
    EXPECT_EQ(InternetPassword("127.0.0.1", qrksIdentity().fingerprintHex()).load(),
              std::string("key secret"));
}

// A start refused with HTTP 429: the countdown, and what ends it.
TEST_F(QrksSigning, RetryAfterCountdown) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> retryAfter;  // one 429 per entry
        std::optional<int> cancelAt;
        bool signs;
        std::vector<std::string> sheetEvents;
        size_t starts;
    };
    const std::vector<Case> cases = {
        {"three seconds",
         {"3"},
         std::nullopt,
         true,
         {"wait sheet", "remaining 3", "remaining 2", "remaining 1", "close"},
         2},
        {"plus sign",
         {"+2"},
         std::nullopt,
         true,
         {"wait sheet", "remaining 2", "remaining 1", "close"},
         2},
        {"zero starts again at once", {"0"}, std::nullopt, true, {}, 2},
        {"no number", {"abc"}, std::nullopt, false, {}, 1},
        {"a date", {"Wed, 21 Oct 2026 07:28:00 GMT"}, std::nullopt, false, {}, 1},
        {"blank inside", {"1 0"}, std::nullopt, false, {}, 1},
        {"negative", {"-5"}, std::nullopt, false, {}, 1},
        {"beyond the bound", {"601"}, std::nullopt, false, {}, 1},
        {"beyond 64 bits", {"99999999999999999999"}, std::nullopt, false, {}, 1},
        {"no header", {std::nullopt}, std::nullopt, false, {}, 1},
        // Cancel while 2 is shown is seen before 1 would be shown.
        {"cancel mid-countdown",
         {"3"},
         2,
         false,
         {"wait sheet", "remaining 3", "remaining 2", "close"},
         1},
        // Cancel while 1 is shown comes too late: the start is sent again.
        {"cancel on the last second",
         {"2"},
         1,
         true,
         {"wait sheet", "remaining 2", "remaining 1", "close"},
         2},
        {"a second 429",
         {"2", "2"},
         std::nullopt,
         false,
         {"wait sheet", "remaining 2", "remaining 1", "close"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockQrks mock(qrksIdentity());
        mock.update([](MockQrks::Behaviour& b) { b.otpGenerator = "External"; });
        for (const auto& value : c.retryAfter) {
            ScriptedReply r = ScriptedReply::json(429, "{}");
            if (value)
                r.headers.push_back({"Retry-After", *value});
            mock.queue("startSign", r);
        }
        auto sheets = std::make_shared<ScriptedSheets>();
        sheets->cancelAtRemaining = c.cancelAt;
        auto provider = loggedIn(mock, sheets);
        credentials.keyPasswords.push_back({std::string("key secret"), false});
        credentials.otps.push_back(std::string("424242"));
        alerts.clear();
        SleepRecorder sleeps;

        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures),
                  c.signs ? 0 : 1);
        EXPECT_EQ(sheets->events(), c.sheetEvents);
        EXPECT_EQ(mock.requests("startSign").size(), c.starts);
        EXPECT_TRUE(alerts.entries().empty());
        // One second per number shown.
        size_t shown = 0;
        for (const auto& e : c.sheetEvents)
            shown += e.rfind("remaining", 0) == 0;
        auto durations = sleeps.durations();
        ASSERT_GE(durations.size(), shown);
        for (size_t i = 0; i < shown; ++i)
            EXPECT_EQ(durations[i], 1000);
    }
}

// Without a parent window the countdown runs to its end with no sheet; the
// window's own cancel flag still ends it.
TEST_F(QrksSigning, CountdownWithoutSheetEndsOnTheWindowsCancel) {
    MockQrks mock(qrksIdentity());
    ScriptedReply r = ScriptedReply::json(429, "{}");
    r.headers.push_back({"Retry-After", "600"});
    mock.queue("startSign", r);
    auto provider = loggedIn(mock);
    std::atomic<bool> canceled{false};
    provider->setCancelCheck([&] { return canceled.load(); });
    SleepRecorder sleeps;
    sleeps.onSleep = [&](size_t n) {
        if (n == 5)
            canceled = true;
    };
    std::vector<std::string> signatures;
    EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 1);
    EXPECT_EQ(sleeps.count(), 5u);
    EXPECT_EQ(mock.requests("startSign").size(), 1u);
}

// The window's cancellation while a dialog of the run is up: what was typed
// is neither sent nor kept, and no further dialog comes.
TEST_F(QrksSigning, CancelWhileADialogIsUpSendsNothingTyped) {
    for (const std::string dialog : {"keypassword", "otp"}) {
        SCOPED_TRACE(dialog);
        MockQrks mock(qrksIdentity());
        mock.update([](MockQrks::Behaviour& b) { b.otpGenerator = "External"; });
        auto provider = loggedIn(mock);
        std::atomic<bool> canceled{false};
        provider->setCancelCheck([&] { return canceled.load(); });
        credentials.keyPasswords.push_back({std::string("key secret"), true});
        credentials.otps.push_back(std::string("424242"));
        credentials.whileUp = [&](const std::string& question) {
            if (question == dialog)
                canceled = true;
        };
        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 1);
        EXPECT_EQ(credentials.asked.back(), dialog);
        for (const auto& endpoint : mock.sequence()) {
            EXPECT_NE(endpoint, "setOTP");
            EXPECT_NE(endpoint, "setKeyPassword");
        }
        EXPECT_FALSE(InternetPassword("127.0.0.1", qrksIdentity().fingerprintHex()).load());
    }
}

// The error codes of the service, where they arrive, with the alert the user
// sees and what becomes of a kept key password.
TEST_F(QrksSigning, ErrorCodes) {
    struct Case {
        const char* name;
        std::function<void(MockQrks&)> script;
        std::vector<std::string> alerts;
        bool keptPasswordRemains;
    };
    auto startRefused = [](const std::string& body) {
        return [body](MockQrks& m) { m.queue("startSign", ScriptedReply::json(400, body)); };
    };
    auto wrongKeyPassword = [](const std::string& code, int retry, int signPolls) {
        return [=](MockQrks& m) {
            m.update([&](MockQrks::Behaviour& b) {
                b.keyPassword = "the right one";
                b.keyPasswordError = code;
                b.retryCounter = retry;
                b.signPolls = signPolls;
            });
        };
    };
    const std::vector<Case> cases = {
        {"password must be changed",
         startRefused(R"({"errorcode":"PASSWORD_MUST_BE_CHANGED"})"),
         {"Your password must be changed!"},
         true},
        {"quota checking with data",
         startRefused(
             R"({"errorcode":"QUOTA_CHECKING_ERROR","errordata":{"code":"QUOTA_LIMIT_EXCEEDED"}})"),
         {"AUTHORIZATHOR_ERROR_CODE_QUOTA_LIMIT_EXCEEDED"},
         true},
        {"quota checking without data",
         startRefused(R"({"errorcode":"QUOTA_CHECKING_ERROR"})"),
         {"Quota checking error!"},
         true},
        // Nothing was sent with a key password yet: nothing to say about it.
        {"key password at the start",
         startRefused(R"({"errorcode":"INVALID_KEYPASSWORD"})"),
         {},
         true},
        {"message text is never shown",
         startRefused(R"({"errorcode":"UNDEFINED","errormessage":"Call 555-0100"})"),
         {},
         true},
        {"wrong key password with tries left",
         wrongKeyPassword("INVALID_KEYPASSWORD", 2, 1),
         {"Wrong keypassword! Number of tries left: 2"},
         false},
        {"wrong key password without a count",
         wrongKeyPassword("INVALID_KEYPASSWORD", -1, 1),
         {"Wrong keypassword!"},
         false},
        // Reported in the wait for the key password itself: the same.
        {"wrong key password in the key-password wait",
         wrongKeyPassword("INVALID_KEYPASSWORD", 1, 0),
         {"Wrong keypassword! Number of tries left: 1"},
         false},
        {"locked key", wrongKeyPassword("LOCKED_KEY", 0, 1), {"The key is locked!"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockQrks mock(qrksIdentity());
        mock.update([](MockQrks::Behaviour& b) { b.otpGenerator = "External"; });
        auto provider = loggedIn(mock);
        // A kept key password, as a previous run left it.
        InternetPassword item("127.0.0.1", qrksIdentity().fingerprintHex());
        item.store("key secret");
        credentials.otps.push_back(std::string("424242"));
        c.script(mock);
        alerts.clear();
        SleepRecorder sleeps;

        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 1);
        EXPECT_EQ(alertTexts(), c.alerts);
        EXPECT_EQ(item.load().has_value(), c.keptPasswordRemains);
        EXPECT_TRUE(signatures.empty());
        clearKeptPasswords();
    }
}

TEST_F(QrksSigning, QuotaReservationInTheSignatureWait) {
    for (bool withData : {true, false}) {
        SCOPED_TRACE(withData);
        MockQrks mock(qrksIdentity());
        mock.update([](MockQrks::Behaviour& b) { b.askOtp = false; });
        auto provider = loggedIn(mock);
        credentials.keyPasswords.push_back({std::string("key secret"), true});
        std::string error = R"({"status":"ERROR","errorcode":"QUOTA_RESERVATION_ERROR")";
        error += withData ? R"(,"errordata":{"code":"SIGN_DENIED_AT_THIS_SP","x":1}})" : "}";
        alerts.clear();
        SleepRecorder sleeps;
        // Pauses: the start wait's, the key-password wait's, then the first of
        // the signature wait, whose poll finds the error.
        sleeps.onSleep = [&](size_t n) {
            if (n == 3)
                mock.queue("statusSign", ScriptedReply::json(200, error));
        };
        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 1);
        EXPECT_EQ(alertTexts(), std::vector<std::string>{
                                    withData ? "AUTHORIZATHOR_ERROR_CODE_SIGN_DENIED_AT_THIS_SP"
                                             : "Quota reservation error!"});
        // Not confirmed by a signing: the typed key password is not kept.
        EXPECT_FALSE(InternetPassword("127.0.0.1", qrksIdentity().fingerprintHex()).load());
    }
}

// A kept key password is used without the dialog and not stored again; a
// typed one is kept only after the service signed with it.
TEST_F(QrksSigning, KeyPasswordKeptOnlyAfterASigning) {
    InternetPassword item("127.0.0.1", qrksIdentity().fingerprintHex());
    struct Case {
        const char* name;
        std::optional<std::string> kept;
        ScriptedCredentials::Answer typed;
        int signPolls;
        int result;
        std::optional<std::string> keptAfter;
    };
    const std::vector<Case> cases = {
        {"typed, box ticked",
         std::nullopt,
         {std::string("key secret"), true},
         1,
         0,
         std::string("key secret")},
        {"typed, box not ticked",
         std::nullopt,
         {std::string("key secret"), false},
         1,
         0,
         std::nullopt},
        {"kept", std::string("key secret"), {std::nullopt, false}, 1, 0, std::string("key secret")},
        // The polls run out: the run ends, the batch fails, nothing is kept.
        {"polls run out", std::nullopt, {std::string("key secret"), true}, 400, 1, std::nullopt},
        {"dialog cancelled", std::nullopt, {std::nullopt, true}, 1, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearKeptPasswords();
        if (c.kept)
            item.store(*c.kept);
        MockQrks mock(qrksIdentity());
        mock.update([&](MockQrks::Behaviour& b) {
            b.otpGenerator = "External";
            b.signPolls = c.signPolls;
        });
        auto provider = loggedIn(mock);
        credentials.keyPasswords.push_back(c.typed);
        credentials.otps.push_back(std::string("424242"));
        SleepRecorder sleeps;
        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), c.result);
        EXPECT_EQ(item.load(), c.keptAfter);
        bool asked = !credentials.asked.empty() && credentials.asked[0] == "keypassword";
        EXPECT_EQ(asked, !c.kept);
        if (c.signPolls == 400) {
            // 300 polls in the signature wait, then the run ends.
            size_t polls = 0;
            for (const auto& e : signingRequests(mock))
                polls += e == "statusSign";
            // One after the start, one in each of the start, one-time-password
            // and key-password waits, and 300 in the signature wait.
            EXPECT_EQ(polls, 4u + 300u);
            EXPECT_EQ(provider->status(), SigningProviderQRKSStatusCode::WAITING_FOR_SIGNEDHASHES);
        }
    }
}

// The mobile approval: the connector's answers and the sheet's Cancel.
TEST_F(QrksSigning, MobileApproval) {
    struct Case {
        const char* name;
        std::function<void(MockQrks::Behaviour&)> behaviour;
        std::optional<size_t> cancelAtSleep;
        bool hasParent;
        bool approved;
        size_t connectorPolls;
        std::vector<std::string> alerts;
    };
    const std::vector<Case> cases = {
        {"approved after polls",
         [](auto& b) { b.approvalPolls = 3; },
         std::nullopt,
         true,
         true,
         4,
         {}},
        {"approved at once", [](auto& b) { b.approvalPolls = 0; }, std::nullopt, true, true, 1, {}},
        {"denied",
         [](auto& b) { b.approvalOutcome = "DENIED"; },
         std::nullopt,
         true,
         false,
         2,
         {"Signature creation denied by the user!"}},
        {"unknown status",
         [](auto& b) { b.approvalOutcome = "MAYBE"; },
         std::nullopt,
         true,
         false,
         2,
         {}},
        {"approved without evidence",
         [](auto& b) { b.evidenceMissing = true; },
         std::nullopt,
         true,
         false,
         2,
         {}},
        // Cancel pressed during the second pause: no poll after it.
        {"cancelled", [](auto& b) { b.approvalPolls = 10; }, 2, true, false, 2, {}},
        {"no parent window",
         [](auto& b) { b.approvalPolls = 2; },
         std::nullopt,
         false,
         true,
         3,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockQrks mock(qrksIdentity());
        mock.update(c.behaviour);
        auto sheets = std::make_shared<ScriptedSheets>();
        auto provider = loggedIn(mock, c.hasParent ? sheets : nullptr);
        credentials.keyPasswords.push_back({std::string("key secret"), false});
        alerts.clear();
        LogCapture log;
        SleepRecorder sleeps;
        sleeps.onSleep = [&](size_t n) {
            // The run's first pause is the start wait's.
            if (c.cancelAtSleep && n == *c.cancelAtSleep + 1)
                sheets->pressCancel();
        };
        std::vector<std::string> signatures;
        EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures),
                  c.approved ? 0 : 1);
        EXPECT_EQ(mock.requests("connectorStatus").size(), c.connectorPolls);
        EXPECT_EQ(mock.requests("setOTP").size(), c.approved ? 1u : 0u);
        EXPECT_EQ(alertTexts(), c.alerts);
        auto events = sheets->events();
        if (c.hasParent) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].rfind("approval sheet ", 0), 0u);
            EXPECT_EQ(events[1], "close");
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(log.count("tapvouch finished in "), 1u);
    }
}

// A connector that never answers: 301 polls, 300 pauses between them.
TEST_F(QrksSigning, ApprovalPollLimit) {
    MockQrks mock(qrksIdentity());
    mock.update([](MockQrks::Behaviour& b) { b.approvalPolls = 1000; });
    auto provider = loggedIn(mock);
    credentials.keyPasswords.push_back({std::string("key secret"), false});
    SleepRecorder sleeps;
    std::vector<std::string> signatures;
    EXPECT_EQ(provider->signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures), 1);
    EXPECT_EQ(mock.requests("connectorStatus").size(), 301u);
    // One pause in the start wait, then the approval's 300.
    EXPECT_EQ(sleeps.count(), 301u);
    EXPECT_TRUE(alerts.entries().empty());
}

// A status that stays in one waiting state: 300 polls, then the run goes on.
TEST_F(QrksSigning, StatusPollLimit) {
    MockQrks mock(qrksIdentity());
    mock.update([](MockQrks::Behaviour& b) { b.startPolls = 1000; });
    auto provider = loggedIn(mock);
    credentials.keyPasswords.push_back({std::string("key secret"), true});
    SleepRecorder sleeps;
    EXPECT_TRUE(provider->runSigning({"{SHA-256}" + kHashes[0]}));
    // One status after the start, then 300 polls; the run asks for the key
    // password and ends, keeping nothing.
    EXPECT_EQ(mock.requests("statusSign").size(), 301u);
    EXPECT_EQ(sleeps.count(), 300u);
    EXPECT_EQ(credentials.asked, std::vector<std::string>{"keypassword"});
    EXPECT_FALSE(InternetPassword("127.0.0.1", qrksIdentity().fingerprintHex()).load());
}

// Two windows signing at QRKS at once: each provider keeps to its own
// service, tokens and kept passwords.
TEST_F(QrksSigning, TwoProvidersSignAtOnce) {
    MockQrks rsaService(qrksIdentity(KeyKind::RSA2048));
    MockQrks ecService(qrksIdentity(KeyKind::P256));
    SleepRecorder sleeps;
    auto sign = [](MockQrks& mock, int& result, std::vector<std::string>& signatures) {
        ScriptedCredentials credentials;
        credentials.passwords.push_back({std::string("login secret"), false});
        credentials.keyPasswords.push_back({std::string("key secret"), true});
        SigningProviderQRKS provider(nullptr, mock.baseURL(), "anna",
                                     credentials.passwordProvider(), credentials.otpProvider(),
                                     credentials.keyPasswordProvider());
        result = -2;
        if (!provider.loadConfig() || !provider.getCertificates() ||
            provider.findCertificate(mock.identity().certPem()) != 0)
            return;
        result = provider.signHashes("2.16.840.1.101.3.4.2.1", kHashes, signatures);
    };
    int rsaResult = -2, ecResult = -2;
    std::vector<std::string> rsaSignatures, ecSignatures;
    std::thread a([&] { sign(rsaService, rsaResult, rsaSignatures); });
    std::thread b([&] { sign(ecService, ecResult, ecSignatures); });
    a.join();
    b.join();
    EXPECT_EQ(rsaResult, 0);
    EXPECT_EQ(ecResult, 0);
    ASSERT_EQ(rsaSignatures.size(), 2u);
    ASSERT_EQ(ecSignatures.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto digest = *decodeBase64Lines(kHashes[i]);
        EXPECT_TRUE(verifyDigestSignature(qrksIdentity(KeyKind::RSA2048).key.get(), EVP_sha256(),
                                          digest, *decodeBase64Lines(rsaSignatures[i])));
        EXPECT_TRUE(verifyRawEcdsa(qrksIdentity(KeyKind::P256).key.get(), digest,
                                   *decodeBase64Lines(ecSignatures[i])));
    }
    for (auto kind : {KeyKind::RSA2048, KeyKind::P256})
        EXPECT_EQ(InternetPassword("127.0.0.1", qrksIdentity(kind).fingerprintHex()).load(),
                  std::string("key secret"));
    EXPECT_TRUE(alerts.entries().empty());
}
