#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "platform/Json.h"
#include "platform/Log.h"
#include "session/UserAgent.h"
#include "tests/session/SessionTestSupport.h"

using namespace std::chrono_literals;
using qb::JsonDocument;
using qb::JsonValue;
using qb::Status;
using qb::Verdict;
using qb::test::ScriptedReply;
using qb::test::TestHttpsServer;
using qb::test::TlsPki;

namespace {

class TransportTest : public qb::test::HttpsSessionTest {
  protected:
    void SetUp() override {
        HttpsSessionTest::SetUp();
        server = std::make_unique<TestHttpsServer>(TlsPki::serverTls(pki.rsaServer, pki.rsaRoot));
        qb::test::useTestDeployment(dir, "127.0.0.1", pki.pinnedKeys());
        session = qb::SigningSession::create();
        ASSERT_TRUE(session->loadUrlJson("{\"sessionUrl\":\"" + server->url("/session") +
                                         "\",\"sessionId\":\"S-1\"}"));
        session->setWhiteList({"127.0.0.1"});
    }

    // One exchange as the exchanges do it: status "ERROR" first, then the
    // request, whose handler takes a 420 status and runs the completion.
    // Answers when the completion has run.
    Verdict exchange(const std::string& url, const JsonValue& body) {
        session->setStatus(Status::error());
        Verdict seen;
        std::atomic<bool> handled{false};
        auto s = session;
        session->sendPostRequest(
            false, url, body, [this] { alerts.note("completion"); },
            [&, s](const Verdict& v) {
                seen = v;
                handled = true;
                handlerThread = std::this_thread::get_id();
                if (v.status == 420)
                    s->updateStatus(v.json.get());
                alerts.note("completion");
            });
        EXPECT_TRUE(alerts.waitFor("completion", 20s));
        qb::waitForWorkers();
        handlerRan = handled;
        return seen;
    }

    Verdict exchange(const std::string& url) {
        JsonDocument body(rapidjson::kObjectType);
        body.AddMember("sessionId", "S-1", body.GetAllocator());
        return exchange(url, body);
    }

    std::unique_ptr<TestHttpsServer> server;
    std::shared_ptr<qb::SigningSession> session;
    std::thread::id handlerThread;
    bool handlerRan = false;
};

}  // namespace

TEST_F(TransportTest, LocalChecksRefuseBeforeAnythingIsSent) {
    const std::string port = std::to_string(server->port());
    struct Case {
        std::string url;
        std::vector<std::string> whiteList;
        std::string alert;
    } cases[] = {
        {"HTTPS://127.0.0.1:" + port + "/session", {"127.0.0.1"}, "Non-secure protocol!"},
        {"http://127.0.0.1:" + port + "/session", {"127.0.0.1"}, "Non-secure protocol!"},
        {"//127.0.0.1:" + port + "/session", {"127.0.0.1"}, "Non-secure protocol!"},
        {"", {"127.0.0.1"}, "Non-secure protocol!"},
        {"https://127.0.0.1:" + port + "/session", {}, "Invalid server!"},
        {"https://Allowed.Example/session", {"allowed.example"}, "Invalid server!"},
        {"https:session", {"127.0.0.1"}, "Invalid server!"},
        // The names before an "@" are the user's, not the host's.
        {"https://127.0.0.1@evil.example/session", {"127.0.0.1"}, "Invalid server!"},
        {"https://127.0.0.1:" + port + "@evil.example/", {"127.0.0.1"}, "Invalid server!"},
        {"https://evil.example\\@127.0.0.1:" + port + "/", {"127.0.0.1"}, "Bad URL!"},
        {"https://a@b@127.0.0.1:" + port + "/", {"127.0.0.1"}, "Bad URL!"},
        {"https://127.0.0.%31:" + port + "/", {"127.0.0.1"}, "Invalid server!"},
        {"https://127.0.0.%31:" + port + "/", {"127.0.0.%31"}, "Bad URL!"},
        {"https://127.0.0.1\xE3\x80\x82:" + port + "/", {"127.0.0.1"}, "Bad URL!"},
        {"https://127.0.0.1:" + port + "/a b", {"127.0.0.1"}, "Bad URL!"},
        {"https://127.0.0.1:99999/session", {"127.0.0.1"}, "Bad URL!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        alerts.clear();  // the events of this case alone
        session->setWhiteList(c.whiteList);
        session->setStatus(Status::error());
        bool handled = false;
        JsonDocument body(rapidjson::kObjectType);
        session->sendPostRequest(
            false, c.url, body, [&] { alerts.note("completion"); },
            [&](const Verdict&) { handled = true; });
        // Refusals are reported before the sender returns.
        EXPECT_EQ(alerts.events(), (std::vector<std::string>{"alert: " + c.alert, "completion"}));
        EXPECT_TRUE(alerts.entries().at(0).onMainThread);
        EXPECT_FALSE(handled);
        EXPECT_EQ(session->status().code, "ERROR");
        EXPECT_FALSE(session->status().message);
    }
    qb::waitForWorkers();
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(TransportTest, BodyThatCannotBeWrittenIsAnErrorAlert) {
    JsonDocument body(rapidjson::kObjectType);
    body.AddMember("name", JsonValue("bad \xC3", body.GetAllocator()), body.GetAllocator());
    bool handled = false;
    session->sendPostRequest(
        false, server->url("/session"), body, [this] { alerts.note("completion"); },
        [&](const Verdict&) { handled = true; });
    auto entries = alerts.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].alert.isError);
    EXPECT_EQ(alerts.events().back(), "completion");
    EXPECT_FALSE(handled);
    qb::waitForWorkers();
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(TransportTest, SendsThePostAsTheServiceExpectsIt) {
    server->setReply("/some/path", ScriptedReply::json(200, "{\"sessionId\":\"S-1\"}"));
    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("sessionId", "S-1", a);
    body.AddMember("flag", true, a);
    JsonValue docs(rapidjson::kArrayType);
    JsonValue doc(rapidjson::kObjectType);
    doc.AddMember("documentId", "d\"1\xC3\xA4", a);
    docs.PushBack(doc, a);
    body.AddMember("documents", docs, a);

    // Explicit port, path, query and user information: the host decides.
    Verdict v = exchange("https://user:secret@127.0.0.1:" + std::to_string(server->port()) +
                             "/some/path?x=1&y=%2F#frag",
                         body);
    EXPECT_EQ(v.status, 200);
    ASSERT_TRUE(v.json);
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    // curl may write the escape's digits in lower case; the bytes meant are the same.
    EXPECT_TRUE(r.target == "/some/path?x=1&y=%2F" || r.target == "/some/path?x=1&y=%2f")
        << r.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(r.headerCount("User-Agent"), 1u);
    EXPECT_EQ(r.header("User-Agent"), qb::userAgent());
    EXPECT_TRUE(std::regex_match(*r.header("User-Agent"),
                                 std::regex(R"(Quillbarrow \d+\.\d+\.\d+\.[^ ]+ \(Linux\))")));
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Authorization")) << "credentials in a URL are never sent";
    EXPECT_EQ(r.body, *qb::writeJson(body));
    auto parsed = qb::parseJson(r.body);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(*parsed == body);
}

TEST_F(TransportTest, RequestsRunOnThreadsOfTheirOwnAndLogTheirTransaction) {
    server->setReply("/session", ScriptedReply::json(200, "{}"));
    // Asked for from the main thread: the alert-free path returns at once and
    // the request goes on elsewhere.
    JsonDocument body(rapidjson::kObjectType);
    std::thread::id mainId;
    loop_->runSync([&] {
        mainId = std::this_thread::get_id();
        session->sendPostRequest(
            false, server->url("/session"), body, [] {},
            [&](const Verdict& v) {
                handlerThread = std::this_thread::get_id();
                alerts.note("handled " + std::to_string(v.status));
            });
    });
    ASSERT_TRUE(alerts.waitFor("handled 200", 20s));
    qb::waitForWorkers();
    EXPECT_NE(handlerThread, mainId);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    EXPECT_TRUE(log.contains("connected to host: 127.0.0.1\n"));
    EXPECT_TRUE(log.contains("negotiated TLS protocol version: TLS 1.3\n"));
    EXPECT_FALSE(log.contains("Fingerprint of root certificate")) << "no pinning for the service";

    // A service whose root is trusted but not pinned is fine; TLS 1.2 is named.
    auto tls = TlsPki::serverTls(pki.otherServer, pki.otherRoot);
    tls.maxVersion = TLS1_2_VERSION;
    TestHttpsServer other(tls);
    other.setReply("/session", ScriptedReply::json(200, "{}"));
    EXPECT_EQ(exchange(other.url("/session")).status, 200);
    EXPECT_TRUE(log.contains("negotiated TLS protocol version: TLS 1.2\n"));
}

TEST_F(TransportTest, JudgesEachReply) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        bool logging;
        int status;
        bool json;
        std::vector<std::string> alerts;  // error alerts; "*" for any text
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const auto reply = ScriptedReply::typed;
    ScriptedReply dropped;
    dropped.dropConnection = true;
    const std::string bigBody = "[" + std::string(qb::HttpRequest::kMaxReplyBytes, ' ') + "]";
    const std::string notJson = "The data is not valid JSON.";
    // A long body is logged by its first 4 KiB and its length.
    const std::string longBody = "[" + std::string(4000000, 'x') + "]";
    const std::string longLine =
        "content:\n[" + std::string(qb::kLogExcerptBytes - 1, 'x') + "... (4000002 bytes in all)\n";
    // clang-format off
    Case cases[] = {
        {"200 JSON", reply(200, "application/json", "{\"a\":1}"), false, 200, true, {}, {}, {"content:"}},
        {"200 JSON logged", reply(200, "application/json", "{\"a\":1}"), true, 200, true, {}, {"content:\n{\"a\":1}"}, {}},
        {"202 JSON", reply(202, "application/json", "[1]"), false, 202, true, {}, {}, {}},
        {"202 empty", reply(202, "application/json", ""), false, 202, false, {notJson}, {}, {}},
        {"420 with charset", reply(420, "application/json;charset=utf-8", "{\"sessionId\":\"S-1\",\"code\":\"X\"}"), false, 420, true, {}, {}, {}},
        {"500 logged", reply(500, "application/json", "{\"e\":1}"), true, 500, false, {}, {"content:\n{\"e\":1}", "invalid HTTP status code: 500"}, {}},
        // A body's line ends and control bytes stay inside the one "content:" line.
        {"500 forging a line", reply(500, "application/json", "{}\r\n2026-01-01 00:00:00.000 Quillbarrow[1] forged\x1b[2J\n"), true, 500, false, {}, {"content:\n{}\\r\\n2026-01-01 00:00:00.000 Quillbarrow[1] forged\\x1b[2J\\n\n", "invalid HTTP status code: 500"}, {"\r", "\nforged", "\x1b"}},
        {"500 long", reply(500, "application/json", longBody), true, 500, false, {}, {longLine, "invalid HTTP status code: 500"}, {}},
        {"500 not logged", reply(500, "application/json", "{\"e\":1}"), false, 500, false, {}, {"invalid HTTP status code: 500"}, {"content:"}},
        {"401", reply(401, std::nullopt, ""), false, 401, false, {}, {"invalid HTTP status code: 401"}, {}},
        {"text type", reply(200, "text/html", "<p>hi</p>"), false, 200, false, {}, {"invalid content type: text/html"}, {}},
        {"type in capitals", reply(200, "APPLICATION/JSON", "{}"), false, 200, false, {}, {"invalid content type: APPLICATION/JSON"}, {}},
        {"no type", reply(200, std::nullopt, "{}"), false, 200, false, {}, {}, {"invalid content type"}},
        {"not JSON", reply(200, "application/json", "{\"a\":"), false, 200, false, {notJson}, {}, {}},
        {"bare scalar", reply(200, "application/json", "42"), false, 200, false, {notJson}, {}, {}},
        {"not UTF-8", reply(200, "application/json", "[\"\xC3\"]"), true, 200, false, {notJson}, {}, {"content:"}},
        {"dropped", dropped, true, 0, false, {"*"}, {}, {"content:"}},
        {"too large", reply(200, "application/json", bigBody), true, 0, false, {"The reply is too large."}, {"The reply is too large.: more than"}, {"content:"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::test::LogCapture caseLog;
        alerts.clear();
        prefs_->setBool("logging.HTTPResponses", c.logging);
        server->setReply("/session", c.reply);
        std::atomic<bool> done{false};
        Verdict v;
        session->sendPostRequest(
            false, server->url("/session"), JsonDocument(rapidjson::kObjectType), [] {},
            [&](const Verdict& got) {
                v = got;
                done = true;
                alerts.note("handled");
            });
        ASSERT_TRUE(alerts.waitFor("handled", 20s));
        qb::waitForWorkers();
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.json != nullptr, c.json);
        std::vector<std::string> shown;
        for (const auto& e : alerts.entries()) {
            EXPECT_TRUE(e.alert.isError);
            EXPECT_TRUE(e.onMainThread);
            shown.push_back(c.alerts.size() == 1 && c.alerts[0] == "*" ? "*" : e.alert.text);
        }
        EXPECT_EQ(shown, c.alerts);
        // The alert is closed before the handler runs.
        if (!c.alerts.empty()) {
            EXPECT_EQ(alerts.events().back(), "handled");
        }
        std::string text = caseLog.text();
        size_t last = 0;
        for (const auto& line : c.logged) {
            size_t at = text.find(line);
            EXPECT_NE(at, std::string::npos) << line;
            if (at != std::string::npos) {
                EXPECT_GE(at, last) << "in order: " << line;
                last = at;
            }
        }
        for (const auto& line : c.notLogged)
            EXPECT_EQ(text.find(line), std::string::npos) << line;
    }
}

TEST_F(TransportTest, ErrorReplyUpdatesTheStatusOfThisSessionOnly) {
    struct Case {
        std::string body;
        Status expected;
    } cases[] = {
        {R"({"sessionId":"S-1","code":"CANCEL","message":"by the user"})",
         {"CANCEL", "by the user"}},
        {R"({"sessionId":"S-1","code":"E1"})", {"E1", std::nullopt}},
        {R"({"sessionId":"S-1","code":"E1","message":5})", {"E1", std::nullopt}},
        {R"({"sessionId":"S-2","code":"E1"})", {"ERROR", std::nullopt}},
        {R"({"sessionId":"s-1","code":"E1"})", {"ERROR", std::nullopt}},
        {R"({"code":"E1"})", {"ERROR", std::nullopt}},
        {R"({"sessionId":7,"code":"E1"})", {"ERROR", std::nullopt}},
        {R"({"sessionId":"S-1"})", {"ERROR", std::nullopt}},
        {R"({"sessionId":"S-1","code":null})", {"ERROR", std::nullopt}},
        {R"([{"sessionId":"S-1","code":"E1"}])", {"ERROR", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server->setReply("/session", ScriptedReply::json(420, c.body));
        Verdict v = exchange(server->url("/session"));
        EXPECT_EQ(v.status, 420);
        EXPECT_TRUE(handlerRan);
        Status s = session->status();
        EXPECT_EQ(s.code, c.expected.code);
        EXPECT_EQ(s.message, c.expected.message);
    }
    // Without JSON nothing changes.
    session->setStatus(Status::error());
    session->updateStatus(nullptr);
    EXPECT_EQ(session->status().code, "ERROR");
}

TEST_F(TransportTest, TwoRepliesOfOneSessionAtOnce) {
    ScriptedReply first = ScriptedReply::json(420, R"({"sessionId":"S-1","code":"FIRST"})");
    first.delay = 100ms;
    ScriptedReply second = ScriptedReply::json(420, R"({"sessionId":"S-1","code":"SECOND"})");
    second.delay = 100ms;
    server->setReply("/first", first);
    server->setReply("/second", second);
    session->setStatus(Status::error());
    std::atomic<int> done{0};
    auto s = session;
    for (const char* path : {"/first", "/second"}) {
        session->sendPostRequest(
            false, server->url(path), JsonDocument(rapidjson::kObjectType), [] {},
            [s, &done](const Verdict& v) {
                for (int i = 0; i < 200; ++i)
                    s->updateStatus(v.json.get());
                ++done;
            });
    }
    qb::waitForWorkers();
    EXPECT_EQ(done, 2);
    std::string code = session->status().code;
    EXPECT_TRUE(code == "FIRST" || code == "SECOND") << code;
}
