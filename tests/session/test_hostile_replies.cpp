// Replies that the client must not use: each leaves the status "ERROR", stores
// nothing of the failed exchange and runs the completion exactly once.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TestSigningProvider.h"
#include "tests/session/ExchangeTestSupport.h"

using namespace qb;
using namespace qb::test;

namespace {

// One row of the table: the session's script is built from the mode and the further members, and
// the fault text goes into the script's "faults" map under the endpoint, inside a JSON array, so a
// row can list one fault per request (for example "null, {"status": 500}"); an empty fault adds no
// "faults" member at all.
struct Hostile {
    std::string name;
    std::string mode;
    std::string endpoint;  // the exchange that meets the fault
    std::string members;   // further members of the session's script
    std::string fault;     // "%ID%" stands for the session's identifier
};

// A valid base64 hash, already quoted for JSON, so that in the hash rows only the targeted element
// is wrong and the others stay good.
const std::string kHash = "\"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\"";

// Depth opening brackets followed by as many closing ones: deep(3) gives "[[[]]]", 2 * depth
// characters of balanced nesting.
std::string deep(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The hand-written rows come first, grouped by the exchange that meets the fault; the loop below
// then appends 6 endpoints × 3 depths × 2 kinds = 36 nesting rows, whose names all contain ":
// nested ", which the test uses to check their alert.
std::vector<Hostile> cases() {
    const std::string scas = Mode::SELECT_CERTIFICATE_AND_SIGN;
    const std::string sign = Mode::SIGN;
    const std::string sc = Mode::SELECT_CERTIFICATE;
    std::vector<Hostile> table = {
        // Session data.
        {"status 500", scas, "session", "", R"({"status": 500})"},
        {"202 to the session data", scas, "session", "", R"({"status": 202})"},
        {"text content type", scas, "session", "", R"({"contentType": "text/html"})"},
        {"not JSON", scas, "session", "", R"({"body": "<html>"})"},
        {"bare scalar", scas, "session", "", R"({"body": "\"%ID%\""})"},
        {"top-level array", scas, "session", "", R"({"body": "[{\"sessionId\": \"%ID%\"}]"})"},
        {"another sessionId", scas, "session", "", R"({"set": {"sessionId": "other"}})"},
        {"sessionId a number", scas, "session", "", R"({"set": {"sessionId": 7}})"},
        {"no sessionId", scas, "session", "", R"({"remove": ["sessionId"]})"},
        {"no certificateUrl", scas, "session", "", R"({"remove": ["certificateUrl"]})"},
        {"certificateUrl a number", sc, "session", "", R"({"set": {"certificateUrl": 5}})"},
        {"no documents", scas, "session", "", R"({"remove": ["documents"]})"},
        {"documents an object", scas, "session", "", R"({"set": {"documents": {}}})"},
        {"a document without documentId", scas, "session", "",
         R"({"set": {"documents": [{"documentId": "d1"}, {"name": "x"}]}})"},
        {"deep nesting", sc, "session", "",
         R"({"body": "{\"sessionId\": \"%ID%\", \"certificateUrl\": )" + deep(100000) + "}\"}"},
        {"deep nesting left open", sc, "session", "",
         R"({"body": ")" + std::string(1000000, '[') + "\"}"},
        {"oversize body", scas, "session", "", R"({"padding": 5000000})"},
        {"dropped connection", scas, "session", "", R"({"drop": true})"},
        {"420 of another session", scas, "session", "",
         R"({"status": 420, "set": {"sessionId": "other", "code": "X"}})"},
        {"420 saying OK", scas, "session", "", R"({"status": 420, "set": {"code": "OK"}})"},
        {"420 that is an array", scas, "session", "", R"({"status": 420, "body": "[]"})"},
        {"sign: no signedHashUrl", sign, "session", "", R"({"remove": ["signedHashUrl"]})"},
        {"sign: no hashAlgorithm", sign, "session", "", R"({"remove": ["hashAlgorithm"]})"},
        {"sign: raw bytes asked for", sign, "session", R"("hashAlgorithm": "")", ""},
        {"sign: unknown algorithm", sign, "session", R"("hashAlgorithm": "1.2.840.113549.2.5")",
         ""},
        {"sign: algorithm a number", sign, "session", "", R"({"set": {"hashAlgorithm": 256}})"},
        {"sign: a hash missing", sign, "session", "",
         R"({"set": {"documents": [{"documentId": "d1"}]}})"},
        {"sign: a hash empty", sign, "session",
         R"("documents": [{"documentId": "d1", "unsignedHash": ""}])", ""},
        {"sign: a hash not base64", sign, "session",
         R"("documents": [{"documentId": "d1", "unsignedHash": "not base64!"}])", ""},
        {"sign: a hash a number", sign, "session",
         R"("documents": [{"documentId": "d1", "unsignedHash": 5}])", ""},
        // The certificate.
        {"certificate: no unsignedHashUrl", scas, "certificate", "",
         R"({"remove": ["unsignedHashUrl"]})"},
        {"certificate: unsignedHashUrl a number", scas, "certificate", "",
         R"({"set": {"unsignedHashUrl": 1}})"},
        {"certificate: another sessionId", scas, "certificate", "",
         R"({"set": {"sessionId": "other"}})"},
        {"certificate: 202", scas, "certificate", "", R"({"status": 202})"},
        {"certificate: 420 saying OK", scas, "certificate", "",
         R"({"status": 420, "set": {"code": "OK"}})"},
        {"select: no code", sc, "certificate", "", R"({"remove": ["code"]})"},
        {"select: code a number", sc, "certificate", "", R"({"set": {"code": 0}})"},
        // The unsigned hashes.
        {"hashes: none", scas, "unsignedHashes", "", R"({"remove": ["unsignedHashes"]})"},
        {"hashes: an object", scas, "unsignedHashes", "", R"({"set": {"unsignedHashes": {}}})"},
        {"hashes: no signedHashUrl", scas, "unsignedHashes", "",
         R"({"remove": ["signedHashUrl"]})"},
        {"hashes: no hashAlgorithm", scas, "unsignedHashes", "",
         R"({"remove": ["hashAlgorithm"]})"},
        {"hashes: raw bytes asked for", scas, "unsignedHashes", R"("hashAlgorithm": "")", ""},
        {"hashes: an element without documentId", scas, "unsignedHashes", "",
         R"({"set": {"unsignedHashes": [{"unsignedHash": )" + kHash + "}]}}"},
        {"hashes: a known document without a hash", scas, "unsignedHashes", "",
         R"({"set": {"unsignedHashes": [{"documentId": "d1"}, {"documentId": "d2", "unsignedHash": )" +
             kHash + "}]}}"},
        {"hashes: a document left without one", scas, "unsignedHashes", "",
         R"({"set": {"unsignedHashes": [{"documentId": "d1", "unsignedHash": )" + kHash + "}]}}"},
        {"hashes: one not base64", scas, "unsignedHashes", "",
         R"({"set": {"unsignedHashes": [{"documentId": "d1", "unsignedHash": "***"}, {"documentId": "d2", "unsignedHash": )" +
             kHash + "}]}}"},
        {"hashes: one empty", scas, "unsignedHashes", "",
         R"({"set": {"unsignedHashes": [{"documentId": "d1", "unsignedHash": ""}, {"documentId": "d2", "unsignedHash": )" +
             kHash + "}]}}"},
        {"hashes: another sessionId", scas, "unsignedHashes", "",
         R"({"set": {"sessionId": "other"}})"},
        {"hashes: 420 saying OK", scas, "unsignedHashes", "",
         R"({"status": 420, "set": {"code": "OK"}})"},
        {"hashes: 500 after a 202", scas, "unsignedHashes", R"("pending": 1)",
         R"(null, {"status": 500})"},
        // The signed hashes and the cancellation.
        {"signed: no code", sign, "signedHashes", "", R"({"remove": ["code"]})"},
        {"signed: code a number", sign, "signedHashes", "", R"({"set": {"code": 1}})"},
        {"signed: another sessionId", sign, "signedHashes", "",
         R"({"set": {"sessionId": "other"}})"},
        {"signed: not JSON", sign, "signedHashes", "", R"({"body": "OK"})"},
        {"signed: 202", sign, "signedHashes", "", R"({"status": 202})"},
        {"signed: NUL and more after an OK", sign, "signedHashes", "",
         R"({"body": "{\"sessionId\": \"%ID%\", \"code\": \"OK\"}\u0000garbage"})"},
        {"cancel: no code", scas, "cancel", "", R"({"remove": ["code"]})"},
        {"cancel: another sessionId", scas, "cancel", "", R"({"set": {"sessionId": "x"}})"},
        {"cancel: 500", scas, "cancel", "", R"({"status": 500})"},
        {"cancel: NUL after an OK", scas, "cancel", "",
         R"({"body": "{\"sessionId\": \"%ID%\", \"code\": \"OK\"}\u0000"})"},
        // The state.
        {"state: another sessionId", scas, "state", "", R"({"set": {"sessionId": "x"}})"},
        {"state: not JSON", scas, "state", "", R"({"body": "FINISHED"})"},
        {"state: 500", scas, "state", "", R"({"status": 500})"},
        {"state: dropped", scas, "state", "", R"({"drop": true})"},
        {"state: 420 saying OK", scas, "state", "", R"({"status": 420, "set": {"code": "OK"}})"},
    };
    // A reply that would be good but for a member nested deeper than the
    // reader allows (one level more than the member's own: the reply's object).
    for (const char* endpoint :
         {"session", "certificate", "unsignedHashes", "signedHashes", "cancel", "state"}) {
        // A nest of 63 is read (see NestingToTheBoundIsRead), so 64 is the first depth past the
        // bound; 100 and 50000 reach well beyond it.
        for (size_t depth : {64, 100, 50000}) {
            for (bool objects : {false, true}) {
                const std::string n = std::to_string(depth);
                // The signed-hashes exchange belongs to a session in SIGN mode, so that endpoint's
                // rows take sign, as its hand-written rows do; every other endpoint takes the
                // select-and-sign mode.
                table.push_back(
                    {std::string(endpoint) + ": nested " + n + (objects ? " objects" : " arrays"),
                     endpoint == std::string("signedHashes") ? sign : scas, endpoint, "",
                     R"({"nest": )" + n + R"(, "nestObjects": )" + (objects ? "true" : "false") +
                         "}"});
            }
        }
    }
    return table;
}

// The search resumes after the inserted text, so a replacement that itself contains from is not
// scanned again; "\"%ID%\"" with "%ID%" → "h3" becomes "\"h3\"".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

}  // namespace

// All the rows share one mock service: its script holds one session per row, named "h" plus the
// row's index, so that each row's faults reach only its own session.
TEST(HostileReplies, EndInErrorWithOneCompletion) {
    const auto table = cases();
    std::string sessions;
    for (size_t i = 0; i < table.size(); ++i) {
        const Hostile& c = table[i];
        std::string id = "h" + std::to_string(i);
        std::string s = R"({"sessionId": ")" + id + R"(", "mode": ")" + c.mode + "\"";
        // The certificate goes in as a JSON string, its newlines and quotes escaped by jsonQuoted.
        s += ", \"certificate\": " + jsonQuoted(signerIdentity().certPem());
        // Documents d1 and d2 are the default; the hash rows rely on them, for instance by giving
        // d1 a hash and leaving d2 without one. A row whose members bring their own "documents"
        // replaces the default.
        if (c.members.find("\"documents\"") == std::string::npos)
            s += R"(, "documents": [{"documentId": "d1"}, {"documentId": "d2"}])";
        if (!c.members.empty())
            s += ", " + c.members;
        // "%ID%" becomes the row's own identifier, so a replaced body still names the right
        // session and fails only for the flaw the row is about.
        if (!c.fault.empty())
            s +=
                R"(, "faults": {")" + c.endpoint + "\": [" + replaceAll(c.fault, "%ID%", id) + "]}";
        // A comma precedes every session but the first, so the list stays valid JSON.
        sessions += (i ? ",\n" : "") + s + "}";
    }
    MockSigningService mock(R"({"sessions": [)" + sessions + "]}");
    SleepRecorder sleeps;
    AlertRecorder alerts;
    TestSigningProvider provider(signerIdentity());

    for (size_t i = 0; i < table.size(); ++i) {
        const Hostile& c = table[i];
        SCOPED_TRACE(c.name);
        auto s = mockSession(mock, "h" + std::to_string(i), c.mode);
        // The later exchanges need a session whose data has loaded; session, cancel and state run
        // on a session that has only been loaded from its URL JSON.
        if (c.endpoint != "session" && c.endpoint != "cancel" && c.endpoint != "state") {
            ASSERT_EQ(run([&](auto done) { s->getSession(done); }), 1);
            ASSERT_EQ(s->status().code, "OK");
        }
        // Both exchanges need the certificate set. The unsigned hashes are only asked for once the
        // certificate has been posted successfully.
        if (c.endpoint == "unsignedHashes" || c.endpoint == "certificate") {
            s->setCertificate(provider.certificatePem());
            if (c.endpoint == "unsignedHashes") {
                ASSERT_EQ(run([&](auto done) { s->postCertificate(done); }), 1);
                ASSERT_EQ(s->status().code, "OK");
            }
        }
        // The signed hashes are made locally before they are posted; the cancel check always
        // answers false, so the signing runs to its end.
        if (c.endpoint == "signedHashes") {
            ASSERT_TRUE(s->signDocumentHashes(
                provider, [] { return false; }, [] {}));
        }

        // Only the alerts of the faulty exchange should count, not those of the steps that
        // prepared it.
        alerts.clear();
        int completions = 0;
        std::vector<std::string> reported;
        // Each branch runs the faulty exchange, then checks that nothing of its reply was stored:
        // the fields it would have filled are still empty.
        if (c.endpoint == "session") {
            completions = run([&](auto done) { s->getSession(done); });
            EXPECT_EQ(s->version(), "");
            EXPECT_EQ(s->certificateUrl(), "");
            EXPECT_EQ(s->hashAlgorithm(), "");
            EXPECT_TRUE(s->documentIds().empty());
        } else if (c.endpoint == "certificate") {
            completions = run([&](auto done) { s->postCertificate(done); });
            EXPECT_EQ(s->unsignedHashUrl(), "");
        } else if (c.endpoint == "unsignedHashes") {
            completions = run([&](auto done) { s->getUnsignedHashes([] { return false; }, done); });
            EXPECT_EQ(s->hashAlgorithm(), "");
            EXPECT_EQ(s->signedHashUrl(), "");
            for (const auto& [id, doc] : s->documents())
                EXPECT_EQ(doc.unsignedHash, "") << id;
        } else if (c.endpoint == "signedHashes") {
            completions = run([&](auto done) { s->postSignedHashes(done); });
        } else if (c.endpoint == "cancel") {
            completions = run([&](auto done) { s->cancelSession(done); });
        } else if (c.endpoint == "state") {
            s->setGetStateUrl(mock.baseUrl() + "/state");
            completions = run([&](auto done) {
                // Every state code the exchange reports is collected; a reply that must not be
                // used should report none, and the stored state code stays empty.
                s->getState([] { return false; },
                            [&](const std::string& code) { reported.push_back(code); }, done);
            });
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(s->state().code, "");
        }
        // Completions::wait also waits for every request thread to end, so a second run of the
        // completion would show up here.
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(s->status().code, "ERROR");
        // A nesting row must end in exactly one alert: the reply is called invalid JSON, and the
        // details name the depth bound of 64.
        if (c.name.find(": nested ") != std::string::npos) {
            auto shown = alerts.entries();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].alert.text, "The data is not valid JSON.");
            EXPECT_NE(shown[0].alert.informative.value_or("").find("nests deeper than 64"),
                      std::string::npos);
        }
    }
}

// The service that never answers: the request's idle time-out ends the wait.
TEST(HostileReplies, StallPastTheTimeOut) {
    // This checks the default before shrinking it, so that the restore below puts back the
    // program's own value.
    EXPECT_EQ(SigningSession::idleTimeout(), std::chrono::seconds(60)) << "the program's own";
    SigningSession::setIdleTimeout(std::chrono::seconds(2));
    // The stall of 30 s is far longer than the 2 s idle time-out, so only the time-out can end the
    // wait within the run.
    MockSigningService mock(R"({"sessions": [{"sessionId": "stall",
        "faults": {"session": [{"stallMs": 30000}]}}]})");
    auto s = mockSession(mock, "stall", Mode::SELECT_CERTIFICATE_AND_SIGN);
    ASSERT_EQ(run([&](auto done) { s->getSession(done); }), 1);
    // The default is put back right after the run, so the tests that follow see the 60 s time-out.
    SigningSession::setIdleTimeout(std::chrono::seconds(60));
    EXPECT_EQ(s->status().code, "ERROR");
    EXPECT_TRUE(s->documentIds().empty());
}

// A reply nested as deep as the reader allows, and otherwise good, is read.
TEST(HostileReplies, NestingToTheBoundIsRead) {
    // Both kinds of nesting are tried; a nest of 63 is one short of the depth that fails, and the
    // reply is otherwise good.
    for (bool objects : {false, true}) {
        MockSigningService mock(std::string(R"({"sessions": [{"sessionId": "n", "documents": [)"
                                            R"({"documentId": "d1"}], "faults": {"session": [)"
                                            R"({"nest": 63, "nestObjects": )") +
                                (objects ? "true" : "false") + "}]}}]}");
        AlertRecorder alerts;
        auto s = mockSession(mock, "n", Mode::SELECT_CERTIFICATE_AND_SIGN);
        ASSERT_EQ(run([&](auto done) { s->getSession(done); }), 1);
        EXPECT_EQ(s->status().code, "OK");
        // The reply's only document is d1, so reading it in full yields exactly that one
        // identifier, and no alert is shown.
        EXPECT_EQ(s->documentIds(), std::vector<std::string>{"d1"});
        EXPECT_TRUE(alerts.entries().empty());
    }
}
