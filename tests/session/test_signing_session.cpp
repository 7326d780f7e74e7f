#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/Json.h"
#include "session/SigningSession.h"

using qb::JsonDocument;
using qb::SigningSession;

TEST(SigningSession, FreshSessionIsIdleWithDefaults) {
    auto s = SigningSession::create();
    EXPECT_TRUE(s->isIdle());
    EXPECT_EQ(s->status().code, "") << "not ERROR before the first exchange";
    EXPECT_FALSE(s->status().message.has_value());
    EXPECT_EQ(s->state().code, "");
    EXPECT_EQ(s->mode(), "SELECT_CERTIFICATE_AND_SIGN");
    EXPECT_TRUE(s->documentIds().empty());
    EXPECT_TRUE(s->filters().empty());
}

struct PayloadCase {
    const char* name;
    std::string json;
    bool valid;
    std::string sessionUrl;
    std::string sessionId;
    std::string mode;
};

TEST(SigningSession, LoadUrlJsonPayloads) {
    const std::string def = "SELECT_CERTIFICATE_AND_SIGN";
    const PayloadCase cases[] = {
        {"minimal", R"({"sessionUrl":"https://a.test/s","sessionId":"42"})", true,
         "https://a.test/s", "42", def},
        {"with mode", R"({"sessionUrl":"https://a.test/s","sessionId":"42","mode":"SIGN"})", true,
         "https://a.test/s", "42", "SIGN"},
        {"values kept as sent", R"({"sessionUrl":" https://a.test/s ","sessionId":" 4 2 "})", true,
         " https://a.test/s ", " 4 2 ", def},
        {"mode number", R"({"sessionUrl":"u","sessionId":"1","mode":7})", true, "u", "1", def},
        {"mode null", R"({"sessionUrl":"u","sessionId":"1","mode":null})", true, "u", "1", def},
        {"mode lower case stored", R"({"sessionUrl":"u","sessionId":"1","mode":"sign"})", true, "u",
         "1", "sign"},
        {"other members ignored",
         R"({"sessionUrl":"u","sessionId":"1","SPName":"x","documents":[{"documentId":"d"}]})",
         true, "u", "1", def},
        {"duplicate keys: first counts", R"({"sessionUrl":"u1","sessionUrl":"u2","sessionId":"1"})",
         true, "u1", "1", def},
        {"escaped text decoded", R"({"sessionUrl":"u\u00e9","sessionId":"\"1\""})", true,
         "u\xc3\xa9", "\"1\"", def},
        {"array", R"([{"sessionUrl":"u","sessionId":"1"}])", false, "", "", def},
        {"bare string", R"("text")", false, "", "", def},
        {"number", "42", false, "", "", def},
        {"not json", "sessionUrl=u&sessionId=1", false, "", "", def},
        {"empty", "", false, "", "", def},
        {"trailing garbage", R"({"sessionUrl":"u","sessionId":"1"} x)", false, "", "", def},
        {"NUL and garbage after the object",
         std::string(R"({"sessionUrl":"u","sessionId":"1"})") + '\0' + "garbage", false, "", "",
         def},
        {"NUL after the object", std::string(R"({"sessionUrl":"u","sessionId":"1"})") + '\0', false,
         "", "", def},
        {"white space after the object", "{\"sessionUrl\":\"u\",\"sessionId\":\"1\"} \r\n\t", true,
         "u", "1", def},
        {"missing sessionId", R"({"sessionUrl":"u"})", false, "u", "", def},
        {"missing sessionUrl", R"({"sessionId":"1"})", false, "", "1", def},
        {"empty sessionId", R"({"sessionUrl":"u","sessionId":""})", false, "u", "", def},
        {"sessionId number", R"({"sessionUrl":"u","sessionId":1})", false, "u", "", def},
        {"sessionUrl with NUL", R"({"sessionUrl":"https://a.test\u0000.evil","sessionId":"1"})",
         false, "", "1", def},
        {"invalid UTF-8", "{\"sessionUrl\":\"u\xff\",\"sessionId\":\"1\"}", false, "", "", def},
        {"deep nesting", std::string(100000, '['), false, "", "", def},
    };
    for (const auto& c : cases) {
        auto s = SigningSession::create();
        EXPECT_EQ(s->loadUrlJson(c.json), c.valid) << c.name;
        EXPECT_EQ(s->sessionUrl(), c.sessionUrl) << c.name;
        EXPECT_EQ(s->sessionId(), c.sessionId) << c.name;
        EXPECT_EQ(s->mode(), c.mode) << c.name;
        // Once a payload was read, good or bad, the session is never idle again.
        EXPECT_FALSE(s->isIdle()) << c.name;
    }
}

TEST(SigningSession, DocumentsKeepListOrderAndDuplicates) {
    auto s = SigningSession::create();
    s->addDocument({"b", "first b", std::nullopt, "", ""});
    s->addDocument({"a", "a", "https://x.test/a", "", ""});
    s->addDocument({"b", "second b", std::nullopt, "", ""});
    EXPECT_EQ(s->documentIds(), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(s->documents().size(), 2u);
    EXPECT_EQ(s->document("b")->name, "second b") << "the later document counts";
    EXPECT_TRUE(s->setSignedHash("a", "c2ln"));
    EXPECT_EQ(s->document("a")->signedHash, "c2ln");
    EXPECT_FALSE(s->setUnsignedHash("missing", "x"));
}

TEST(SigningSession, StatusWritesFromSeveralThreadsStayWhole) {
    auto s = SigningSession::create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([s, t] {
            for (int i = 0; i < 1000; ++i) {
                s->setStatus(
                    qb::Status{"CODE" + std::to_string(t), "message " + std::to_string(t)});
                qb::Status read = s->status();
                EXPECT_EQ(read.code.substr(4), read.message->substr(8));
            }
        });
    }
    for (auto& th : threads)
        th.join();
}

namespace {

std::shared_ptr<const JsonDocument> json(const char* text) {
    auto doc = std::make_shared<JsonDocument>();
    doc->Parse(text);
    return doc;
}

// Runs writer and checker side by side until the writer has done its rounds;
// answers how many times the checker saw what must never be seen.
int raceRounds(const std::function<void()>& writer, const std::function<bool()>& violated) {
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread checker([&] {
        while (!done.load()) {
            seen += violated() ? 1 : 0;
            // A checker that never lets go of the core starves the writer on
            // a machine of few cores.
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20000; ++i)
        writer();
    done = true;
    checker.join();
    return seen.load();
}

}  // namespace

// A 420 reply's sessionId is compared and the status replaced in one step:
// no other thread sees a status that the reply was never allowed to leave.
TEST(SigningSession, ErrorRepliesTakeTheStatusInOneStep) {
    {
        SCOPED_TRACE("an error reply saying OK to an exchange that needs data");
        auto s = SigningSession::create();
        s->setSessionId("S-1");
        s->setStatus(qb::Status::error());
        const qb::Verdict verdict{420, json(R"({"sessionId":"S-1","code":"OK"})")};
        int seen = raceRounds([&] { s->onStateReply(verdict, nullptr, nullptr, nullptr); },
                              [&] { return s->status().isOK(); });
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(s->status().code, "ERROR");
    }
    {
        SCOPED_TRACE("an error reply of a session that another one replaced");
        auto s = SigningSession::create();
        s->setSessionId("S-1");
        auto reply = json(R"({"sessionId":"S-1","code":"STALE"})");
        std::atomic<int> stale{0};
        std::atomic<bool> done{false};
        std::thread replies([&] {
            while (!done.load()) {
                s->updateStatus(reply.get());
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < 20000; ++i) {
            // While the session is S-2, no reply of S-1 may write its status.
            s->setSessionId("S-2");
            s->setStatus(qb::Status::error());
            std::this_thread::yield();
            stale += s->status().code == "STALE" ? 1 : 0;
            s->setSessionId("S-1");
        }
        done = true;
        replies.join();
        EXPECT_EQ(stale.load(), 0);
    }
}
