// The ARKS log-in with the password kept in the Secret Service, and the
// certificate lookup and choice.
#include <gtest/gtest.h>

#include "certificates/Filter.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/remote/ARKSTestSupport.h"

using namespace qb;
using namespace qb::test;
using namespace qb::test::arks;

namespace {

// Every carriage return is dropped, wherever it stands, so "A\r\nB\r\n" becomes "A\nB\n" and a
// lone "\r" disappears as well.
std::string withLf(const std::string& pem) {
    std::string out;
    for (char c : pem) {
        if (c != '\r')
            out += c;
    }
    return out;
}

// The text is reduced to bare LF first and only then gets a CR before each LF, so "A\nB\r\n"
// becomes "A\r\nB\r\n" and not "A\r\nB\r\r\n".
std::string withCrLf(const std::string& pem) {
    std::string out;
    // Iterating over withLf's result rather than pem is what keeps an existing "\r\n" from turning
    // into "\r\r\n".
    for (char c : withLf(pem)) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

// A password already kept under keychainServer() and kUser lets login go straight to the
// certificates request. No dialog opens, the item is not written again, and the password text
// never reaches the log.
TEST_F(ARKSTest, AStoredPasswordIsUsedWithoutADialog) {
    InternetPassword(keychainServer(), kUser).store(kPassword);
    auto p = provider();
    LogCapture log;
    ASSERT_TRUE(p->login());
    EXPECT_TRUE(credentials.passwordAsked.empty());
    auto seen = mock.requests("certificates");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Request 0 of the whole server is the list request, so the log-in sends nothing before it.
    // Its target is the base path followed by "/certificates".
    EXPECT_EQ(mock.server().requests()[0].target, "/arks/certificates");
    EXPECT_EQ(p->certificates().size(), 2u);
    // The RSA signer is the first certificate the provider holds after the log-in.
    EXPECT_EQ(p->certificates()[0].fingerprint(), arksRsaSigner().fingerprintHex());
    EXPECT_FALSE(log.contains("SecItemAdd")) << "a stored password is not stored again";
    EXPECT_FALSE(log.contains(kPassword));
    EXPECT_TRUE(alerts.entries().empty());
}

// The three cases cover the rule. A ticked box with the right password stores it. An unticked box
// with the right password stores nothing. A ticked box with a wrong password stores nothing,
// because the service refused it.
TEST_F(ARKSTest, TheDialogPasswordIsStoredOnlyAfterA200WithTheBoxTicked) {
    struct Case {
        bool tick;
        bool rightPassword;
        bool stored;
    } cases[] = {
        {true, true, true},
        {false, true, false},
        {true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tick) + std::to_string(c.rightPassword));
        // Each case starts with no kept item, so the load below sees only what this case stored.
        InternetPassword(keychainServer(), kUser).remove();
        credentials = ScriptedCredentials{};
        credentials.tickStore = c.tick;
        credentials.passwords = {std::string(c.rightPassword ? kPassword : "wrong")};
        auto p = provider();
        EXPECT_EQ(p->login(), c.rightPassword);
        // Exactly one question per case: a wrong password does not bring up a second dialog within
        // the same login call.
        EXPECT_EQ(credentials.passwordAsked, std::vector<std::string>{kUser});
        auto kept = InternetPassword(keychainServer(), kUser).load();
        EXPECT_EQ(kept.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(*kept, kPassword);
        }
    }
}

// No password is scripted here, so the dialog returns nothing, which counts as Cancel. login fails
// before any request is made and without an alert.
TEST_F(ARKSTest, CancellingThePasswordDialogSendsNothing) {
    auto p = provider();
    EXPECT_FALSE(p->login());
    EXPECT_EQ(credentials.passwordAsked.size(), 1u);
    EXPECT_EQ(mock.requests().size(), 0u);
    EXPECT_TRUE(alerts.entries().empty());
}

// A log-in cancelled at any step goes no further: no dialog after the
// cancellation, no further request, no alert, and a password typed with the
// box ticked is not kept.
TEST_F(ARKSTest, ACancelledLogInGoesNoFurther) {
    // when names the moment of cancellation, asked is the number of password dialogs expected, and
    // sent lists the endpoints the service should have received.
    struct Case {
        std::string when;
        size_t asked;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"before it starts", 0, {}},
        {"while the password dialog is up", 1, {}},
        {"during the certificates request", 1, {"certificates"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        ARKSMockService service;
        service.addUser(kUser, kPassword);
        service.addIdentity(arksRsaSigner());
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        credentials.tickStore = true;
        // The flag starts raised only in the first case, so that case is cancelled before the
        // password dialog.
        std::atomic<bool> canceled{c.when == "before it starts"};
        credentials.whileUp = [&](const std::string&) {
            if (c.when == "while the password dialog is up")
                canceled = true;
        };
        // A fresh service and provider per case keep request records and the provider's held
        // password from carrying over between cases.
        SigningProviderARKS p(nullptr, service.baseUrl(), kUser, credentials.passwordProvider(),
                              credentials.pinCodeProvider());
        // The request counts as under way once the service has it.
        p.setCancelCheck([&] {
            // In the third case the check reports cancellation only once the service has recorded
            // a certificates request. The provider therefore sees it only after sending, while it
            // handles the reply.
            if (c.when == "during the certificates request")
                return !service.requests("certificates").empty();
            return canceled.load();
        });
        alerts.clear();
        EXPECT_FALSE(p.login());
        EXPECT_EQ(credentials.passwordAsked.size(), c.asked);
        EXPECT_EQ(endpoints(service), c.sent);
        EXPECT_TRUE(alerts.entries().empty());
        // Even though the box was ticked, a cancelled log-in leaves the provider without a
        // password and nothing kept.
        EXPECT_FALSE(p.hasPassword());
        EXPECT_FALSE(InternetPassword(keychainServer(), kUser).load());
    }
}

// A kept password that the service rejects is removed from the Secret Service, and the Wrong
// password alert is shown. No dialog is opened during that login.
TEST_F(ARKSTest, ARejectedStoredPasswordIsDeletedAndAskedForNextTime) {
    InternetPassword(keychainServer(), kUser).store("outdated");
    {
        auto p = provider();
        EXPECT_FALSE(p->login());
        EXPECT_TRUE(credentials.passwordAsked.empty());
        EXPECT_EQ(alertTexts(alerts), std::vector<std::string>{"Wrong password!"});
        EXPECT_TRUE(p->hasPassword()) << "the rejected text stays";
    }
    EXPECT_FALSE(InternetPassword(keychainServer(), kUser).load().has_value());

    // A typed password that is refused deletes too, with nothing stored.
    alerts.clear();
    // Two answers are queued: "typo" is used by the next provider and refused, and the right
    // password serves the last provider.
    credentials.passwords = {std::string("typo"), std::string(kPassword)};
    credentials.tickStore = true;
    {
        LogCapture log;
        auto p = provider();
        EXPECT_FALSE(p->login());
        // By then no item exists, so the deletion after the refusal logs the not-found status.
        EXPECT_TRUE(log.contains("SecItemDelete failed; status: " +
                                 std::to_string(InternetPassword::kStatusItemNotFound)));
        EXPECT_EQ(alertTexts(alerts), std::vector<std::string>{"Wrong password!"});
    }
    auto p = provider();
    EXPECT_TRUE(p->login());
    // Two dialogs in total, one per provider, and only the accepted answer was stored.
    EXPECT_EQ(credentials.passwordAsked.size(), 2u);
    EXPECT_EQ(InternetPassword(keychainServer(), kUser).load(), kPassword);
}

// With the keyring stopped, each store attempt fails and is logged with the not-available status.
// Both log-ins still succeed by dialog, and the second provider has to ask again.
TEST_F(ARKSTest, WithoutSecretServiceTheLogInWorksByDialog) {
    SecretServiceSession::shared().stopKeyring();
    credentials.passwords = {std::string(kPassword), std::string(kPassword)};
    credentials.tickStore = true;
    LogCapture log;
    EXPECT_TRUE(provider()->login());
    EXPECT_TRUE(provider()->login());
    EXPECT_EQ(credentials.passwordAsked.size(), 2u)
        << "nothing was kept, so the user is asked each time";
    EXPECT_EQ(log.count("SecItemAdd failed; status: " +
                        std::to_string(InternetPassword::kStatusNotAvailable)),
              2u);
    // The keyring is started again before the final check, so the load reaches the Secret Service
    // and can confirm that no item exists.
    SecretServiceSession::shared().startKeyring();
    EXPECT_FALSE(InternetPassword(keychainServer(), kUser).load().has_value());
}

// The keyring is locked and shows its unlock prompt when the user presses
// Cancel in the window: the log-in ends then, not at the keyring's time-out,
// asking and sending nothing; the prompt is left to the user.
TEST_F(ARKSTest, CancelWhileTheKeyringAsksToBeUnlockedEndsTheLogIn) {
    // Starting the keyring with false leaves it locked, so reading the password makes the prompter
    // show its unlock prompt.
    SecretServiceSession& session = SecretServiceSession::shared();
    session.startPrompter();
    session.stopKeyring();
    session.startKeyring(false);
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    std::atomic<bool> canceled{false};
    p->setCancelCheck([&] { return canceled.load(); });
    // This thread plays the user: it waits until the unlock prompt shows, then raises the flag the
    // provider's cancel check reads.
    std::thread user([&] {
        EXPECT_TRUE(session.promptShows());
        canceled = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->login());
    auto waited = std::chrono::steady_clock::now() - start;
    user.join();
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(credentials.passwordAsked.empty());
    EXPECT_TRUE(mock.requests().empty());
    EXPECT_TRUE(alerts.entries().empty());
    // Abandoning the prompt leaves the keyring process running.
    EXPECT_TRUE(session.keyringAlive());
    // A fresh keyring, unlocked, with no prompt up.
    session.stopKeyring();
    session.startKeyring();
}

// Five entries yield two certificates, RSA then EC, with no alert. The CR LF PEM is read. The text
// that is no base64 and the PEM whose body is no certificate are skipped. The two forms of the EC
// DER give a single entry.
TEST_F(ARKSTest, PemsEntriesThatAreNoCertificatesAreSkipped) {
    std::string der = arksEcSigner().certDer();
    mock.setPems({withCrLf(arksRsaSigner().certPem()), "not base64 at all!",
                  "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n", base64(der),
                  base64(der) + "\t"});
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    ASSERT_TRUE(p->login());
    ASSERT_EQ(p->certificates().size(), 2u);
    EXPECT_EQ(p->certificates()[0].fingerprint(), arksRsaSigner().fingerprintHex());
    EXPECT_EQ(p->certificates()[1].fingerprint(), arksEcSigner().fingerprintHex());
    EXPECT_TRUE(alerts.entries().empty());
}

// Each of these replies fails the log-in with one "Error!" alert: a failing status, a non-JSON
// type, a missing or mistyped pems member, or a top-level array. Even with the box ticked, the
// password stays unstored.
TEST_F(ARKSTest, UnusableListRepliesFailWithError) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* alert;
    } cases[] = {
        {"500", ScriptedReply::json(500, R"({"pems":[]})"), "Error!"},
        {"404", ScriptedReply::typed(404, "text/plain", "gone"), "Error!"},
        {"no pems", ScriptedReply::json(200, R"({"certificates":[]})"), "Error!"},
        {"pems no list", ScriptedReply::json(200, R"({"pems":"x"})"), "Error!"},
        {"pems not texts", ScriptedReply::json(200, R"({"pems":["x",1]})"), "Error!"},
        {"array", ScriptedReply::json(200, R"([])"), "Error!"},
        {"html", ScriptedReply::typed(200, "text/html", "<p>"), "Error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string(kPassword)};
        credentials.tickStore = true;
        // Each case replaces the list endpoint's reply on the shared mock before making its
        // provider.
        mock.server().setReply("/arks/certificates", c.reply);
        auto p = provider();
        EXPECT_FALSE(p->login());
        EXPECT_EQ(alertTexts(alerts), std::vector<std::string>{c.alert});
        EXPECT_FALSE(InternetPassword(keychainServer(), kUser).load().has_value())
            << "stored only after use";
    }
}

// An empty pems list still counts as a successful log-in. findCertificate returns 2 for a PEM not
// in the list. selectCertificate still shows the chooser empty, and the user's cancel makes it
// return 1 with the out text unchanged.
TEST_F(ARKSTest, AnEmptyListLogsInWithNothingToChoose) {
    mock.setPems({});
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    ASSERT_TRUE(p->login());
    EXPECT_TRUE(p->certificates().empty());
    EXPECT_EQ(p->findCertificate(arksRsaSigner().certPem()), 2);
    dialogs.choose = [](const std::vector<std::string>&) { return std::nullopt; };
    std::string pem = "unchanged";
    EXPECT_EQ(p->selectCertificate(false, {}, pem), 1);
    ASSERT_EQ(dialogs.offered.size(), 1u);
    EXPECT_TRUE(dialogs.offered[0].empty()) << "the chooser is shown, empty";
    EXPECT_EQ(pem, "unchanged");
}

// A plain http URL, an empty URL and a URL with a space are each refused only after the password
// dialog, with the refusal alert followed by "Error!". The item is looked up under the URL's host,
// or under the default host when the URL gives none.
TEST_F(ARKSTest, ABaseUrlThatIsNoHttpsStillAsksThenFails) {
    struct Case {
        std::string baseURL;
        const char* refusal;
        std::string server;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(mock.server().port()) + "/arks",
         "Non-secure protocol!", "127.0.0.1"},
        {"", "Non-secure protocol!", ARKSMockService::kDefaultHost},
        {"https://127.0.0.1/a b/", "Bad URL!", ARKSMockService::kDefaultHost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseURL);
        alerts.clear();
        credentials = ScriptedCredentials{};
        credentials.passwords = {std::string("typed")};
        credentials.tickStore = true;
        // Removing the item under this case's server makes the lookup miss, so the dialog is shown
        // and the log records the failed lookup.
        InternetPassword(c.server, kUser).remove();
        LogCapture log;
        SigningProviderARKS p(nullptr, c.baseURL, kUser, credentials.passwordProvider(), nullptr);
        EXPECT_FALSE(p.login());
        EXPECT_EQ(credentials.passwordAsked.size(), 1u);
        EXPECT_EQ(alertTexts(alerts), (std::vector<std::string>{c.refusal, "Error!"}));
        EXPECT_TRUE(log.contains("SecItemCopyMatching failed"));
    }
    // The default server names the item when the base URL has no host.
    InternetPassword(ARKSMockService::kDefaultHost, kUser).store("kept");
    // With an item kept under the default host and an empty URL, the kept text is used and nothing
    // is asked. The log-in still fails on the URL, and no case reaches the mock.
    credentials = ScriptedCredentials{};
    SigningProviderARKS p(nullptr, "", kUser, credentials.passwordProvider(), nullptr);
    EXPECT_FALSE(p.login());
    EXPECT_TRUE(credentials.passwordAsked.empty());
    InternetPassword(ARKSMockService::kDefaultHost, kUser).remove();
    EXPECT_EQ(mock.requests().size(), 0u);
}

// findCertificate matches by fingerprint, so an LF-only copy of the EC PEM returns 0, and the
// selection keeps the caller's text exactly. A foreign certificate or a non-PEM text returns 2, is
// logged, and leaves the earlier selection in place.
TEST_F(ARKSTest, FindCertificateMatchesByFingerprintAndKeepsTheGivenText) {
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    ASSERT_TRUE(p->login());
    std::string lf = withLf(arksEcSigner().certPem());
    EXPECT_EQ(p->findCertificate(lf), 0);
    EXPECT_EQ(p->selectedCertificateInPEM(), lf);

    TestIdentity stranger = issueCert(arksCA(), KeyKind::P256, "Stranger");
    for (const std::string& text : {stranger.certPem(), std::string("no certificate\r\nat all")}) {
        LogCapture log;
        EXPECT_EQ(p->findCertificate(text), 2);
        EXPECT_TRUE(log.contains("failed to find certificate:\n"));
        EXPECT_EQ(p->selectedCertificateInPEM(), lf) << "keeps the earlier one";
    }
}

// The encipherment-only certificate fails the digitalSignature filter. Of the three listed
// certificates, only the other two are offered, in list order, and the chooser picks the last one
// offered.
TEST_F(ARKSTest, SelectCertificateOffersWhatPassesTheFiltersAndTheUserChooses) {
    CertOptions noSignature;
    noSignature.commonName = "Encipherment Only";
    noSignature.keyUsage = 0x20u;  // keyEncipherment
    TestIdentity encipher = issueCert(arksCA(), noSignature);
    mock.addIdentity(encipher);
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    ASSERT_TRUE(p->login());
    ASSERT_EQ(p->certificates().size(), 3u);

    Filter filter;
    filter.keyUsage = KeyUsage{};
    filter.keyUsage->digitalSignature = true;
    dialogs.choose = [](const std::vector<std::string>& pems) -> std::optional<std::string> {
        return pems.back();
    };
    std::string pem;
    // A return of 0 means the user chose a certificate; pem receives it and it becomes the
    // selection.
    ASSERT_EQ(p->selectCertificate(false, {filter}, pem), 0);
    ASSERT_EQ(dialogs.offered.size(), 1u);
    ASSERT_EQ(dialogs.offered[0].size(), 2u);
    EXPECT_EQ(dialogs.offered[0][0], p->certificates()[0].pem());
    EXPECT_EQ(pem, p->certificates()[1].pem());
    EXPECT_EQ(p->selectedCertificateInPEM(), pem);

    // A single candidate is still offered; cancelling clears the selection.
    dialogs.choose = [](const std::vector<std::string>&) { return std::nullopt; };
    // With a fingerprint filter, one certificate remains and the chooser still appears. Its cancel
    // returns 1, leaves the out text alone and clears the earlier selection.
    std::string kept = "kept";
    Filter only;
    only.fingerprint = arksRsaSigner().fingerprintHex();
    EXPECT_EQ(p->selectCertificate(false, {only}, kept), 1);
    EXPECT_EQ(dialogs.offered.back().size(), 1u);
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(p->selectedCertificateInPEM().has_value());
}
