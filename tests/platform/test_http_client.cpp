/*
 * Drives qb::performHttpRequest against local HTTPS test servers to pin down what the client
 * sends, what it returns and when it refuses. HttpClientTest::serve starts a TestHttpsServer with
 * certificates from the shared TlsPki, and request() builds a request for one of its URLs that
 * trusts the test CA bundle. Scripted replies, handlers and the server's record of the requests it
 * received let each test compare both sides of an exchange. RecordingDelegate stands in for the
 * caller's hooks: it records the verified chain, client-certificate questions and finished
 * transactions, and answers as its flags say. Other tests use a stalled resolver, an HTTP/2-only
 * server and a memory scan to check timeouts, cancellation and leftover secrets.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "platform/HttpClient.h"
#include "platform/LoopMainThread.h"
#include "tests/fixtures/Http2Server.h"
#include "tests/fixtures/MemoryScan.h"
#include "tests/fixtures/StalledResolver.h"
#include "tests/fixtures/TestHttpsServer.h"
#include "tests/fixtures/TestTls.h"

using namespace std::chrono_literals;
using qb::HttpReply;
using qb::HttpRequest;
using qb::test::ScriptedReply;
using qb::test::TestHttpsServer;
using qb::test::TlsPki;

namespace {

// Records what the client asked of it and answers as told.
struct RecordingDelegate : qb::HttpDelegate {
    // Returned from acceptVerifiedChain; false makes the client drop the connection after
    // verification.
    bool acceptChain = true;
    // Returned when the server asks for a client certificate; false makes the request fail.
    bool acceptClientCertificate = true;
    // The counters are atomics, while the chain and the transactions are plain members that the
    // tests read only after the request has returned.
    std::atomic<int> chainCalls{0};
    std::vector<std::string> chain;
    std::atomic<int> clientCertificateRequests{0};
    // One entry per finished request, including failed ones, in the order they were reported.
    std::vector<qb::HttpTransaction> transactions;

    bool acceptVerifiedChain(const std::vector<std::string>& c) override {
        ++chainCalls;
        chain = c;
        return acceptChain;
    }
    bool acceptClientCertificateRequest() override {
        ++clientCertificateRequests;
        return acceptClientCertificate;
    }
    void requestFinished(const qb::HttpTransaction& t) override { transactions.push_back(t); }
};

class HttpClientTest : public ::testing::Test {
  protected:
    const TlsPki& pki = TlsPki::shared();

    // A maxVersion of 0 leaves the TLS version uncapped (ReportsTheNegotiatedVersion expects TLS
    // 1.3 then); askForCertificate makes the server request a client certificate during the
    // handshake.
    std::unique_ptr<TestHttpsServer> serve(const qb::test::TestIdentity& server,
                                           const qb::test::TestIdentity& issuer, int maxVersion = 0,
                                           bool askForCertificate = false) {
        auto tls = TlsPki::serverTls(server, issuer);
        tls.maxVersion = maxVersion;
        tls.requestClientCertificate = askForCertificate;
        return std::make_unique<TestHttpsServer>(tls);
    }

    // Every request built here trusts the test PKI's CA bundle, so the test servers' certificates
    // verify unless a test clears extraCaBundle.
    HttpRequest request(const TestHttpsServer& server, const std::string& pathAndQuery,
                        qb::HttpDelegate* delegate = nullptr) {
        HttpRequest r;
        auto url = qb::Url::parse(server.url(pathAndQuery));
        EXPECT_TRUE(url);
        r.url = *url;
        r.extraCaBundle = pki.caBundlePath;
        r.delegate = delegate;
        return r;
    }
};

}  // namespace

TEST_F(HttpClientTest, PostCarriesTheHeadersAndBodyAsGiven) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    // json() replies carry Content-Type application/json, which the header check below expects
    // back.
    ScriptedReply reply = ScriptedReply::json(200, "{\"ok\":true}");
    // Long lines either way make the client's buffers grow, each grown one
    // copied and the old one wiped.
    const std::string longSent(40000, 'S');
    const std::string longReceived(40000, 'R');
    reply.headers = {{"X-Extra", "one"}, {"X-Long", longReceived}};
    server->setReply("/post", reply);

    // The query keeps its percent-encoding, so the server should record "b=%20" exactly as sent.
    HttpRequest r = request(*server, "/post?a=1&b=%20");
    r.method = "POST";
    r.headers = {{"User-Agent", "Agent 1"},
                 {"Content-Type", "application/json;charset=utf-8"},
                 {"X-Long", longSent}};
    // Large enough that a client waiting for "100 Continue" would wait.
    r.body = "{\"data\":\"" + std::string(200000, 'x') + "\"}";
    HttpReply got = qb::performHttpRequest(r);

    ASSERT_FALSE(got.error) << got.error->description;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"ok\":true}");
    // Header lookup ignores case: "content-type" and "X-EXTRA" find headers sent with other
    // capitalisation.
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("X-EXTRA"), "one");
    EXPECT_EQ(got.header("X-Long"), longReceived);

    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/post");
    EXPECT_EQ(seen[0].query, "a=1&b=%20");
    EXPECT_EQ(seen[0].body, r.body);
    EXPECT_EQ(seen[0].header("User-Agent"), "Agent 1");
    // A count of one shows that the caller's User-Agent replaces any default rather than being
    // sent beside it.
    EXPECT_EQ(seen[0].headerCount("User-Agent"), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(seen[0].header("X-Long"), longSent);
    // No Expect header means the client sent the large body at once instead of waiting for "100
    // Continue".
    EXPECT_FALSE(seen[0].header("Expect"));
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("Accept-Encoding")) << "the size cap applies to what arrives";
}

TEST_F(HttpClientTest, GetSendsNoBodyAndFollowsNoRedirect) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    ScriptedReply moved;
    moved.status = 302;
    // No Content-Type on the redirect, so the reply carries only the Location header.
    moved.contentType = std::nullopt;
    moved.headers = {{"Location", server->url("/elsewhere")}};
    server->setReply("/get", moved);
    server->setReply("/elsewhere", ScriptedReply::json(200, "[]"));

    HttpReply got = qb::performHttpRequest(request(*server, "/get"));
    ASSERT_FALSE(got.error);
    // The 302 comes back as the result; the single recorded request proves /elsewhere was never
    // fetched.
    EXPECT_EQ(got.status, 302);
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // No query was sent at all, as opposed to an empty one.
    EXPECT_FALSE(seen[0].query);
    EXPECT_FALSE(seen[0].header("Content-Type"));
    // Passes when Content-Length is missing or "0", so a GET carries no body.
    EXPECT_FALSE(seen[0].header("Content-Length").value_or("0") != "0");
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutStatus) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    ScriptedReply dropped;
    dropped.dropConnection = true;
    server->setReply("/drop", dropped);
    ScriptedReply slow = ScriptedReply::json(200, "{}");
    slow.delay = 3000ms;
    server->setReply("/slow", slow);
    // 1001 and 1000 bytes sit on either side of the 1000-byte cap set below, so a reply exactly at
    // the cap is accepted.
    server->setReply("/big", ScriptedReply::json(200, std::string(1001, ' ')));
    server->setReply("/fits", ScriptedReply::json(200, std::string(1000, ' ')));

    HttpReply got = qb::performHttpRequest(request(*server, "/drop"));
    EXPECT_TRUE(got.error);
    EXPECT_EQ(got.status, 0);

    HttpRequest idle = request(*server, "/slow");
    // The 1 s idle timeout is shorter than the 3 s delay before the server answers, so the client
    // gives up first.
    idle.idleTimeout = 1s;
    got = qb::performHttpRequest(idle);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->description, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(got.status, 0);

    HttpRequest big = request(*server, "/big");
    big.maxReplyBytes = 1000;
    got = qb::performHttpRequest(big);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->description, "The reply is too large.");
    // A reply over the cap is discarded whole, not truncated.
    EXPECT_TRUE(got.body.empty());

    HttpRequest fits = request(*server, "/fits");
    fits.maxReplyBytes = 1000;
    got = qb::performHttpRequest(fits);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.body.size(), 1000u);

    // Plain HTTP is never spoken, whatever the URL says.
    HttpRequest plain = request(*server, "/fits");
    plain.url.scheme = "http";
    got = qb::performHttpRequest(plain);
    EXPECT_TRUE(got.error);
    // Four requests reached the server (drop, slow, big, fits); the plain-HTTP attempt added none.
    EXPECT_EQ(server->requestCount(), 4u);
}

// A reply that trickles in never stays idle; the bound on the whole request
// ends it all the same, where the body alone would take 40 s.
TEST_F(HttpClientTest, TricklingReplyEndsAtTheTimeLimit) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    ScriptedReply trickling = ScriptedReply::json(200, "[" + std::string(200, ' ') + "]");
    // 202 body bytes at one every 200 ms: each byte resets the 5 s idle timer, so only the 1.5 s
    // limit on the whole request can end it.
    trickling.trickle = 200ms;
    server->setReply("/trickle", trickling);

    HttpRequest r = request(*server, "/trickle");
    r.idleTimeout = 5s;
    r.timeLimit = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    HttpReply got = qb::performHttpRequest(r);
    const auto took = std::chrono::steady_clock::now() - start;
    // The whole-request limit reports the same libcurl timeout text as the idle timeout, and
    // canceled stays false.
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->description, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_FALSE(got.error->canceled);
    // The lower bound allows 100 ms of timer slack; the upper bound only shows the request did not
    // run to the end of the body.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
}

// The cancel check turns true while the reply is awaited or trickles in
// (300 ms after the server got the request, as the server's thread saw it):
// the request ends at once as cancelled, where it would have taken 30 s.
TEST_F(HttpClientTest, CancelEndsARequestInFlight) {
    using Clock = std::chrono::steady_clock;
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    ScriptedReply late = ScriptedReply::json(200, "{}");
    late.delay = 30s;
    ScriptedReply trickling = ScriptedReply::json(200, "[" + std::string(300, ' ') + "]");
    trickling.trickle = 100ms;
    const struct {
        const char* name;
        ScriptedReply reply;
    } cases[] = {{"late", late}, {"trickling", trickling}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero means the request has not reached the server yet; the handler runs on the server's
        // thread, so the arrival time is stored as atomic clock ticks.
        std::atomic<Clock::rep> arrived{0};
        server->setHandler("/slow", [&](const qb::test::RecordedRequest&) {
            arrived = Clock::now().time_since_epoch().count();
            return c.reply;
        });
        HttpRequest r = request(*server, "/slow");
        // Polled by the client while it waits; it turns true once 300 ms have passed since the
        // server received the request.
        r.isCanceled = [&] {
            const Clock::rep at = arrived.load();
            return at != 0 && Clock::now() - Clock::time_point(Clock::duration(at)) > 300ms;
        };
        const auto start = Clock::now();
        HttpReply got = qb::performHttpRequest(r);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(got.error);
        EXPECT_TRUE(got.error->canceled) << got.error->description;
        // Both cases would take 30 s if not cut short: the 30 s delay, or 302 bytes trickled one
        // every 100 ms.
        EXPECT_LT(took, 5s);
    }
}

// Name resolution that never answers: Cancel and the whole-request bound end
// the request at once, without waiting for the resolver, whose own retries
// take 10 s (here: until the stall ends). The stalled lookup returns after
// the request has gone, and what it frees then is checked by the sanitizers.
TEST_F(HttpClientTest, CancelAndTimeLimitEndAStalledNameResolution) {
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* name;
        bool cancel;
        std::optional<std::chrono::milliseconds> timeLimit;
    } cases[] = {{"cancel", true, std::nullopt}, {"time limit", false, 1000ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::test::StalledResolver resolver;
        HttpRequest r;
        // kStalledHost is resolved by the StalledResolver, whose lookup does not answer while the
        // test runs.
        r.url = *qb::Url::parse(std::string("https://") + qb::test::kStalledHost + "/session");
        r.timeLimit = c.timeLimit;
        const auto start = Clock::now();
        if (c.cancel)
            r.isCanceled = [start] { return Clock::now() - start > 200ms; };
        HttpReply got = qb::performHttpRequest(r);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->canceled, c.cancel) << got.error->description;
        if (!c.cancel) {
            EXPECT_EQ(got.error->description, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
        }
        // Exactly one lookup: the client did not retry the name before the request ended.
        EXPECT_EQ(resolver.lookups(), 1u);
        EXPECT_LT(took, 3s);
    }
}

// The HTTP/2 library copies header lines and bodies into blocks that it frees
// unwiped; libcurl's own buffers are wiped. Offered HTTP/2, the client still
// speaks HTTP/1.1 (which nghttpd, HTTP/2 only, turns away), and a password in
// the Authorization header or the body leaves no copy behind.
TEST_F(HttpClientTest, SecretsLeaveNoCopyWhenTheServerOffersHttp2) {
    qb::test::Http2Server server(pki.rsaServer, pki.rsaRoot);
    const std::string maskedHeader = qb::test::maskedRandomText(24);
    const std::string maskedBody = qb::test::maskedRandomText(24);
    // Each secret built in place, so that no unwiped temporary holds it.
    const auto withSecret = [](const std::string& before, const std::string& masked,
                               const std::string& after) {
        // Reserved to the final size, so appending never reallocates and leaves an unwiped old
        // buffer holding part of the secret.
        std::string text;
        text.reserve(before.size() + masked.size() + after.size());
        text.append(before);
        // Unmasks byte by byte straight into the final string, so the plain secret exists nowhere
        // else in memory.
        for (char c : masked)
            text += static_cast<char>(c ^ qb::test::kMask);
        text.append(after);
        return text;
    };
    {
        HttpRequest r;
        r.url = *qb::Url::parse(server.url("/login"));
        r.extraCaBundle = pki.caBundlePath;
        r.method = "POST";
        // Reserved so the second push_back does not move the headers into a new array and leave
        // the old copies unwiped.
        r.headers.reserve(2);
        r.headers.push_back({"Content-Type", "application/json"});
        r.headers.push_back({"Authorization", withSecret("Basic ", maskedHeader, "")});
        r.body = withSecret("{\"password\":\"", maskedBody, "\"}");
        // Exactly one copy before the call: the test's own, built in place.
        ASSERT_EQ(qb::test::copiesInMemory(maskedHeader), 1u) << "the request's own";
        ASSERT_EQ(qb::test::copiesInMemory(maskedBody), 1u) << "the request's own";
        HttpReply got = qb::performHttpRequest(r);
        // Wipes every buffer the test owns, so any copy the scan finds after this block must come
        // from the client or the libraries it uses.
        OPENSSL_cleanse(r.headers[1].value.data(), r.headers[1].value.size());
        OPENSSL_cleanse(r.body.data(), r.body.size());
        OPENSSL_cleanse(got.body.data(), got.body.size());
    }
    EXPECT_EQ(qb::test::copiesInMemory(maskedHeader), 0u) << "of the Authorization header";
    EXPECT_EQ(qb::test::copiesInMemory(maskedBody), 0u) << "of the body";
    // The client offered only HTTP/1.1 in the TLS handshake.
    EXPECT_EQ(server.offeredProtocols(), std::set<std::string>{"http/1.1"});
}

TEST_F(HttpClientTest, ServerVerificationIsAlwaysOn) {
    struct Case {
        const char* name;
        const qb::test::TestIdentity& server;
        const qb::test::TestIdentity& issuer;
        bool trustTestCa;
        bool passes;
    } cases[] = {
        {"pinned root", pki.rsaServer, pki.rsaRoot, true, true},
        {"other trusted root", pki.otherServer, pki.otherRoot, true, true},
        {"test CA not trusted", pki.rsaServer, pki.rsaRoot, false, false},
        {"certificate for another name", pki.localhostServer, pki.rsaRoot, true, false},
        {"fake root with a trusted key", pki.fakeServer, pki.fakeRoot, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.server, c.issuer);
        server->setReply("/", ScriptedReply::json(200, "{}"));
        RecordingDelegate delegate;
        HttpRequest r = request(*server, "/", &delegate);
        if (!c.trustTestCa)
            r.extraCaBundle.clear();
        HttpReply got = qb::performHttpRequest(r);
        EXPECT_EQ(!got.error, c.passes);
        EXPECT_EQ(server->requestCount(), c.passes ? 1u : 0u);
        ASSERT_EQ(delegate.transactions.size(), 1u);
        EXPECT_EQ(delegate.transactions[0].host, c.passes ? "127.0.0.1" : "");
    }
    // A bundle that cannot be read ends the request before anything is sent.
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    HttpRequest r = request(*server, "/");
    r.extraCaBundle = "/nonexistent/ca-bundle.pem";
    EXPECT_TRUE(qb::performHttpRequest(r).error);
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(HttpClientTest, DelegateSeesTheVerifiedChainAndMayRefuseIt) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    server->setReply("/", ScriptedReply::json(200, "{}"));
    RecordingDelegate delegate;
    HttpReply got = qb::performHttpRequest(request(*server, "/", &delegate));
    ASSERT_FALSE(got.error);
    EXPECT_EQ(delegate.chainCalls, 1);
    ASSERT_EQ(delegate.chain.size(), 2u);
    // Chain entries are DER-encoded certificates, ordered from the server's own certificate to the
    // root.
    EXPECT_EQ(delegate.chain.front(), pki.rsaServer.certDer());
    EXPECT_EQ(delegate.chain.back(), pki.rsaRoot.certDer());

    delegate.acceptChain = false;
    delegate.transactions.clear();
    got = qb::performHttpRequest(request(*server, "/", &delegate));
    ASSERT_TRUE(got.error);
    // The count still includes the first, accepted request; the refused one added nothing.
    EXPECT_EQ(server->requestCount(), 1u) << "nothing is sent to a refused server";
    EXPECT_EQ(delegate.transactions.at(0).host, "");

    // A chain that does not verify never reaches the delegate.
    auto fake = serve(pki.fakeServer, pki.fakeRoot);
    RecordingDelegate untouched;
    got = qb::performHttpRequest(request(*fake, "/", &untouched));
    EXPECT_TRUE(got.error);
    // The chain from the fake root fails ordinary verification, so the delegate is never asked
    // about it.
    EXPECT_EQ(untouched.chainCalls, 0);
}

TEST_F(HttpClientTest, ClientCertificateRequestIsTheDelegatesCall) {
    // Arguments 0 and true: no cap on the TLS version, and the server asks for a client
    // certificate.
    auto server = serve(pki.rsaServer, pki.rsaRoot, 0, true);
    server->setReply("/", ScriptedReply::json(200, "{}"));
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        RecordingDelegate delegate;
        delegate.acceptClientCertificate = accept;
        HttpReply got = qb::performHttpRequest(request(*server, "/", &delegate));
        EXPECT_EQ(delegate.clientCertificateRequests, 1);
        // The delegate's answer alone decides the outcome: refusing the server's request fails the
        // call.
        EXPECT_EQ(!got.error, accept);
    }
    // A server that does not ask never triggers the question.
    auto quiet = serve(pki.rsaServer, pki.rsaRoot);
    quiet->setReply("/", ScriptedReply::json(200, "{}"));
    RecordingDelegate delegate;
    delegate.acceptClientCertificate = false;
    // Even with acceptClientCertificate false the request succeeds, because this server never
    // asks.
    EXPECT_FALSE(qb::performHttpRequest(request(*quiet, "/", &delegate)).error);
    EXPECT_EQ(delegate.clientCertificateRequests, 0);
}

TEST_F(HttpClientTest, ReportsTheNegotiatedVersion) {
    struct Case {
        int maxVersion;
        int expected;
    } cases[] = {{0, TLS1_3_VERSION}, {TLS1_2_VERSION, TLS1_2_VERSION}};
    for (const auto& c : cases) {
        auto server = serve(pki.p256Server, pki.p256Root, c.maxVersion);
        server->setReply("/", ScriptedReply::json(200, "{}"));
        RecordingDelegate delegate;
        ASSERT_FALSE(qb::performHttpRequest(request(*server, "/", &delegate)).error);
        ASSERT_EQ(delegate.transactions.size(), 1u);
        EXPECT_EQ(delegate.transactions[0].tlsVersion, c.expected);
        EXPECT_EQ(delegate.transactions[0].host, "127.0.0.1");
    }
}

TEST_F(HttpClientTest, NeverRunsOnTheMainThread) {
    auto server = serve(pki.rsaServer, pki.rsaRoot);
    server->setReply("/", ScriptedReply::json(200, "{}"));
    auto loop = std::make_shared<qb::LoopMainThread>();
    // Installs a loop as the main thread; runSync below runs the request on that loop's thread.
    qb::setMainThread(loop);
    HttpReply got;
    loop->runSync([&] { got = qb::performHttpRequest(request(*server, "/")); });
    // Cleared before the checks, so later tests do not see a main thread.
    qb::setMainThread(nullptr);
    // Called on the main thread, the client refuses with an error before connecting, so the server
    // records nothing.
    EXPECT_TRUE(got.error);
    EXPECT_EQ(server->requestCount(), 0u);
}
