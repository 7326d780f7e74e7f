/*
 * Tests how a SigningSession downloads the list of allowed proxy servers over HTTPS from a local
 * test server. Each test starts a TestHttpsServer with a chosen certificate chain and writes a
 * deployment that names that server and the pinned keys. It then runs downloadWhiteList with a
 * ScriptedWindow that records its events in alerts. download blocks until "whiteListLoaded"
 * arrives and the worker threads are idle, and only then are the resulting list, the requests the
 * server saw, the window events and the captured log checked. Failed downloads are expected to end
 * with the same three events from failureEvents.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Deployment.h"
#include "platform/Json.h"
#include "session/UserAgent.h"
#include "tests/fixtures/DeepJson.h"
#include "tests/session/SessionTestSupport.h"

using namespace std::chrono_literals;
using qb::JsonDocument;
using qb::test::ScriptedReply;
using qb::test::ScriptedWindow;
using qb::test::ServerTls;
using qb::test::TestHttpsServer;
using qb::test::TestIdentity;
using qb::test::TlsPki;

namespace {

// This is the failure alert text for any download that produces no list; failureEvents builds on
// it.
const std::string kFailed = "Failed to download the list of the allowed proxy servers!";
const std::string kPath = "/whitelist/whitelist.json";

// Escape digits may come in either case; compares them in upper case.
std::string upperEscapes(std::string text) {
    // The bound stops two characters before the end, so a '%' near the end with fewer than two
    // characters after it is left alone. For example, "a%3ab" becomes "a%3Ab".
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        text[i + 1] = static_cast<char>(toupper(static_cast<unsigned char>(text[i + 1])));
        text[i + 2] = static_cast<char>(toupper(static_cast<unsigned char>(text[i + 2])));
    }
    return text;
}

class WhiteListTest : public qb::test::HttpsSessionTest {
  protected:
    // A whitelist server with this certificate, named by the deployment.
    TestHttpsServer& serve(const TestIdentity& server, const TestIdentity& issuer,
                           bool askForCertificate = false, const std::string& caBundle = "") {
        // This builds the server's TLS setup from its identity and issuer.
        ServerTls tls = TlsPki::serverTls(server, issuer);
        tls.requestClientCertificate = askForCertificate;
        // Servers stay in servers_ for the life of the fixture, so references returned by earlier
        // calls stay valid.
        servers_.push_back(std::make_unique<TestHttpsServer>(tls));
        // Each call rewrites the deployment, so downloads go to the newest server only.
        qb::test::useTestDeployment(dir, servers_.back()->authority(), pki.pinnedKeys(), caBundle);
        return *servers_.back();
    }

    std::shared_ptr<qb::SigningSession> newSession(const std::string& sessionUrl) {
        auto session = qb::SigningSession::create();
        session->setSessionUrl(sessionUrl);
        session->setSessionId("S-1");
        return session;
    }

    // Downloads the list for a new session; answers it when the window's
    // completion has run.
    std::shared_ptr<qb::SigningSession> download(
        const std::string& sessionUrl = "https://service.example/esign/session/1") {
        auto session = newSession(sessionUrl);
        // The window gets the session and the shared alerts recorder.
        session->downloadWhiteList(std::make_shared<ScriptedWindow>(session, alerts));
        EXPECT_TRUE(alerts.waitFor("whiteListLoaded", 20s));
        // Waiting for the workers keeps later checks from racing with background work that is
        // still running.
        qb::waitForWorkers();
        return session;
    }

    std::vector<std::string> failureEvents() const {
        // On failure the window sees, in this order, progress stopped, the failure alert, then
        // completion.
        return {"stopProgress", "alert: " + kFailed, "whiteListLoaded"};
    }

    std::vector<std::unique_ptr<TestHttpsServer>> servers_;
};

}  // namespace

TEST_F(WhiteListTest, PinnedServerListKeepsEveryEntryInOrder) {
    auto& server = serve(pki.rsaServer, pki.rsaRoot);
    server.setReply(
        kPath, ScriptedReply::json(200, R"(["b.example","a.example","b.example","A.example"])"));
    auto session = download();

    EXPECT_EQ(session->whiteList(),
              (std::vector<std::string>{"b.example", "a.example", "b.example", "A.example"}));
    // A good download raises no alerts, only getSession and the completion.
    EXPECT_EQ(alerts.events(), (std::vector<std::string>{"getSession", "whiteListLoaded"}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The query carries only the host of the default session URL.
    EXPECT_EQ(seen[0].target, kPath + "?server=service.example");
    EXPECT_EQ(seen[0].header("User-Agent"), qb::userAgent());
    // The request is a bare GET with no body and no Content-Type.
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_TRUE(log.contains("Fingerprint of root certificate: " + pki.rsaRoot.fingerprintHex()));
    EXPECT_TRUE(log.contains("Public key of root certificate:\n" + pki.rsaRoot.publicKeyPem()));
    EXPECT_FALSE(log.contains("Certificate is not tarnwick root"));
    // On success the log names the local server as the connected host.
    EXPECT_TRUE(log.contains("connected to host: 127.0.0.1\n"));
}

TEST_F(WhiteListTest, EachPinnedKeyKindPasses) {
    for (auto [server, root] :
         {std::pair{&pki.p256Server, &pki.p256Root}, std::pair{&pki.p521Server, &pki.p521Root}}) {
        // Clearing alerts each time makes waitFor and the checks see only this download.
        alerts.clear();
        auto& s = serve(*server, *root);
        s.setReply(kPath, ScriptedReply::json(200, R"(["a.example"])"));
        EXPECT_EQ(download()->whiteList(), std::vector<std::string>{"a.example"});
    }
}

TEST_F(WhiteListTest, ServersNotChainingToAPinnedKeyAreRefused) {
    struct Case {
        const char* name;
        const TestIdentity& server;
        const TestIdentity& issuer;
        bool askForCertificate;
        bool rootChecked;  // the chain verified, so its root was compared
    } cases[] = {
        {"other root", pki.otherServer, pki.otherRoot, false, true},
        {"fake root with the pinned key", pki.fakeServer, pki.fakeRoot, false, false},
        {"certificate for another name", pki.localhostServer, pki.rsaRoot, false, true},
        {"asks for a client certificate", pki.rsaServer, pki.rsaRoot, true, false},
    };
    // A chain that does not verify or whose root is not pinned, a certificate for another name,
    // and a server asking for a client certificate must all fail the same way. Only cases whose
    // chain verified also log the root fingerprint.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::test::LogCapture caseLog;
        alerts.clear();
        auto& server = serve(c.server, c.issuer, c.askForCertificate);
        server.setReply(kPath, ScriptedReply::json(200, R"(["a.example"])"));
        auto session = download();

        EXPECT_TRUE(session->whiteList().empty());
        // The refusal happens during the handshake, so the request handler never runs.
        EXPECT_EQ(server.requestCount(), 0u) << "nothing reached the server";
        auto entries = alerts.entries();
        // Two alert entries are expected, and the first is the error alert.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0].alert.isError);
        // The error alert is closed before the window reports the failure.
        auto events = alerts.events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), failureEvents());
        // A refused connection still logs its metrics, with an empty host.
        EXPECT_TRUE(caseLog.contains("connected to host: \n"));
        if (c.rootChecked) {
            EXPECT_TRUE(
                caseLog.contains("Fingerprint of root certificate: " + c.issuer.fingerprintHex()));
        }
    }
    // The other root's refusal names the root.
    qb::test::LogCapture other;
    // A fresh capture isolates this one download, so its refusal lines can be checked by
    // themselves.
    serve(pki.otherServer, pki.otherRoot).setReply(kPath, ScriptedReply::json(200, "[]"));
    download();
    EXPECT_TRUE(other.contains("Public key of root certificate:\n" + pki.otherRoot.publicKeyPem()));
    EXPECT_TRUE(
        other.contains("Certificate is not tarnwick root: /O=Quillbarrow Test/CN=Other Root"));
}

// A trust bundle that also holds an intermediate CA must not make the chain end
// there: the pinned key is compared with the self-signed root of the chain.
TEST_F(WhiteListTest, IntermediateInTheTrustBundleStillChainsToTheRoot) {
    qb::test::CertOptions ca;
    ca.isCA = true;
    ca.keyUsage = 0x04u | 0x02u;  // keyCertSign, cRLSign
    ca.commonName = "Pinned Intermediate";
    const TestIdentity pinnedIntermediate = issueCert(pki.rsaRoot, ca);
    ca.commonName = "Other Intermediate";
    const TestIdentity otherIntermediate = issueCert(pki.otherRoot, ca);
    qb::test::CertOptions server;
    server.serverNames = {"127.0.0.1"};
    // This is the server leaf's key usage; the leaf is not a CA.
    server.keyUsage = 0x80u | 0x20u;
    const TestIdentity pinnedServer = issueCert(pinnedIntermediate, server);
    const TestIdentity otherServer = issueCert(otherIntermediate, server);
    // Roots and intermediates in one bundle, as a system bundle may hold them.
    const std::string bundle = dir.file("bundle-with-intermediates.pem");
    // The bundle holds both roots and both intermediates.
    qb::test::writeFile(bundle, pki.rsaRoot.certPem() + pki.otherRoot.certPem() +
                                    pinnedIntermediate.certPem() + otherIntermediate.certPem());
    struct Case {
        const char* name;
        const TestIdentity& server;
        const TestIdentity& intermediate;
        const TestIdentity& root;
        bool passes;
    } cases[] = {
        {"pinned root", pinnedServer, pinnedIntermediate, pki.rsaRoot, true},
        {"other root", otherServer, otherIntermediate, pki.otherRoot, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::test::LogCapture caseLog;
        alerts.clear();
        // The server sends its leaf with its intermediate, and the deployment's CA bundle is the
        // mixed file.
        auto& s = serve(c.server, c.intermediate, false, bundle);
        s.setReply(kPath, ScriptedReply::json(200, R"(["a.example"])"));
        auto session = download();
        EXPECT_EQ(session->whiteList().empty(), !c.passes);
        // In both cases the fingerprint logged is the self-signed root's, never the intermediate's
        // from the bundle.
        EXPECT_TRUE(
            caseLog.contains("Fingerprint of root certificate: " + c.root.fingerprintHex()));
        auto events = alerts.events();
        // A refused chain raises exactly one failure alert, and a passing chain raises none.
        EXPECT_EQ(std::count(events.begin(), events.end(), "alert: " + kFailed), c.passes ? 0 : 1);
    }
}

TEST_F(WhiteListTest, UnusableRepliesAppendNothing) {
    const auto reply = ScriptedReply::typed;
    struct Case {
        std::string name;
        ScriptedReply reply;
        const char* logged;  // nullptr: nothing in particular
        bool errorAlert;
    };
    // The cases show that a non-200 status is rejected even when it is 2xx, and so are a
    // non-array, a non-text entry and a wrong content type. Malformed JSON also adds an error
    // alert.
    std::vector<Case> cases = {
        {"empty array", reply(200, "application/json", "[]"), nullptr, false},
        {"202", reply(202, "application/json", R"(["a.example"])"), "invalid HTTP status code: 202",
         false},
        {"420", reply(420, "application/json", R"(["a.example"])"), "invalid HTTP status code: 420",
         false},
        {"404", reply(404, "text/plain", "no"), "invalid HTTP status code: 404", false},
        {"object", reply(200, "application/json", R"({"hosts":["a.example"]})"), nullptr, false},
        {"not all texts", reply(200, "application/json", R"(["a.example",1])"), nullptr, false},
        {"text type", reply(200, "text/plain", R"(["a.example"])"),
         "invalid content type: text/plain", false},
        {"not JSON", reply(200, "application/json", R"(["a.example")"), nullptr, true},
    };
    // Nested deeper than the reader allows: the parser's error.
    for (size_t depth : {100, 50000}) {
        // The deep value follows a valid entry, so the error comes mid-list and the earlier
        // "a.example" must still not be kept.
        for (bool objects : {false, true}) {
            cases.push_back({"nested " + std::to_string(depth) + (objects ? " objects" : " arrays"),
                             reply(200, "application/json",
                                   R"(["a.example",)" + qb::test::deepJson(depth, objects) + "]"),
                             nullptr, true});
        }
    }
    // One server serves every case, and its reply is swapped before each download.
    auto& server = serve(pki.rsaServer, pki.rsaRoot);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::test::LogCapture caseLog;
        alerts.clear();
        server.setReply(kPath, c.reply);
        auto session = download();
        EXPECT_TRUE(session->whiteList().empty());
        auto events = alerts.events();
        // A parse error adds one error alert ahead of the three failure events.
        ASSERT_EQ(events.size(), c.errorAlert ? 4u : 3u);
        EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()), failureEvents());
        if (c.logged) {
            EXPECT_TRUE(caseLog.contains(c.logged));
        }
    }
}

TEST_F(WhiteListTest, TheQueryNamesTheSessionHostAndNothingMore) {
    struct Case {
        std::string sessionUrl;
        std::string query;
    } cases[] = {
        {"https://service.example:8443/s?x=1", "server=service.example"},
        {"not a URL at all", "server"},
        {"", "server"},
        {"https:///no/host", "server"},
        {"https://evil.example&server=good.example/s",
         "server=evil.example%26server%3Dgood.example"},
        {"https://[::1]/s", "server=%3A%3A1"},
    };
    auto& server = serve(pki.rsaServer, pki.rsaRoot);
    server.setReply(kPath, ScriptedReply::json(200, R"(["a.example"])"));
    // Port, path and query are dropped. A URL with no host gives a bare "server". Reserved
    // characters in the host are escaped so they cannot add parameters, and IPv6 brackets go while
    // colons are escaped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sessionUrl);
        alerts.clear();
        // The earlier count lets each case check only its own request.
        size_t before = server.requestCount();
        download(c.sessionUrl);
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 1);
        std::string upper = upperEscapes(seen.back().query.value_or("<none>"));
        EXPECT_EQ(upper, c.query);
    }
}

TEST_F(WhiteListTest, EndpointThatIsNoUrlEndsInTheWindowsFailure) {
    // A deployment without a whitelist host gives an endpoint without a host.
    qb::test::writeFile(dir.file("empty.conf"), "# nothing set\n");
    // This points the deployment variable at a file with no settings.
    setenv(qb::Deployment::kEnvironmentVariable, dir.file("empty.conf").c_str(), 1);
    auto session = newSession("https://service.example/s");
    session->downloadWhiteList(std::make_shared<ScriptedWindow>(session, alerts));
    // Reported before downloadWhiteList returned.
    auto expected = failureEvents();
    // The bad-URL alert comes before the usual failure events.
    expected.insert(expected.begin(), "alert: Bad URL!");
    EXPECT_EQ(alerts.events(), expected);
    EXPECT_TRUE(session->whiteList().empty());
}

TEST_F(WhiteListTest, SessionUrlMustPassTheDownloadedList) {
    auto& server = serve(pki.rsaServer, pki.rsaRoot);
    server.setReply(kPath, ScriptedReply::json(200, R"(["127.0.0.1"])"));
    server.setReply("/esign/session", ScriptedReply::json(200, R"({"sessionId":"S-1"})"));
    auto session = download(server.url("/esign/session"));
    ASSERT_EQ(session->whiteList(), std::vector<std::string>{"127.0.0.1"});
    // The query names the host taken from the session URL.
    EXPECT_EQ(server.requests().at(0).query, "server=127.0.0.1");

    // The list now admits the service; the exchange goes through without pinning.
    alerts.clear();
    session->sendPostRequest(
        false, session->sessionUrl(), JsonDocument(rapidjson::kObjectType),
        [this] { alerts.note("done"); },
        [this](const qb::Verdict& v) { alerts.note("verdict " + std::to_string(v.status)); });
    // The verdict callback reports the POST's status.
    EXPECT_TRUE(alerts.waitFor("verdict 200", 20s));
    qb::waitForWorkers();
    // One request is the list download and the other is the POST.
    EXPECT_EQ(server.requestCount(), 2u);
}
