// Every request to a remote service is bounded: it ends at its time limit
// however slowly its reply trickles in, the window's Cancel ends it at once,
// and a long reply leaves a short log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/Log.h"
#include "remote/RemoteRequest.h"
#include "tests/fixtures/StalledResolver.h"
#include "tests/remote/ARKSTestSupport.h"
#include "tests/remote/QrksTestSupport.h"

using namespace std::chrono_literals;
using qb::SigningProviderARKS;
using qb::SigningProviderQRKS;
using qb::test::LogCapture;
using qb::test::MockQrks;
using qb::test::ScriptedReply;

namespace {

using Clock = std::chrono::steady_clock;

// The remote requests' time limit, shortened while it lives.
class ShortTimeLimit {
  public:
    explicit ShortTimeLimit(std::chrono::milliseconds limit)
        : saved_(qb::remoteRequestTimeLimit()) {
        qb::setRemoteRequestTimeLimit(limit);
    }
    ~ShortTimeLimit() { qb::setRemoteRequestTimeLimit(saved_); }
    ShortTimeLimit(const ShortTimeLimit&) = delete;
    ShortTimeLimit& operator=(const ShortTimeLimit&) = delete;

  private:
    std::chrono::milliseconds saved_;
};

// The reply as a service that sends one byte every 200 ms would send it.
ScriptedReply trickling(ScriptedReply reply) {
    reply.trickle = 200ms;
    return reply;
}

// A reply that comes after the request's time limit.
ScriptedReply late() {
    ScriptedReply reply = ScriptedReply::json(200, "{}");
    reply.delay = 30s;
    return reply;
}

// The log line that holds part; empty when none does.
std::string lineWith(const std::string& log, const std::string& part) {
    const size_t at = log.find(part);
    if (at == std::string::npos)
        return {};
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const size_t end = log.find('\n', at);
    return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A log line holds part, and is short: it ends by stating the whole text's
// length.
void expectShortLine(const std::string& log, const std::string& part, size_t length) {
    const std::string line = lineWith(log, part);
    ASSERT_FALSE(line.empty()) << part;
    EXPECT_LT(line.size(), 2 * qb::kLogExcerptBytes);
    EXPECT_NE(line.find("(" + std::to_string(length) + " bytes in all)"), std::string::npos)
        << line.substr(0, 100);
}

// The request (a call that answers whether it succeeded) fails, and within
// the bound.
void expectFailsWithin(Clock::duration bound, const std::function<bool()>& request) {
    const auto start = Clock::now();
    EXPECT_FALSE(request());
    EXPECT_LT(Clock::now() - start, bound);
}

size_t errorAlerts(const qb::test::AlertRecorder& alerts) {
    size_t n = 0;
    for (const auto& e : alerts.entries())
        n += e.alert.isError ? 1 : 0;
    return n;
}

class QrksBounds : public qb::test::qrks::QrksTest {};
class ARKSBounds : public qb::test::arks::ARKSTest {};

}  // namespace

TEST_F(QrksBounds, TricklingReplyEndsAtTheTimeLimit) {
    MockQrks mock(qb::test::qrks::qrksIdentity());
    // About 300 bytes: a minute at this pace, never idle.
    mock.queue("config", trickling(ScriptedReply::json(200, mock.configJson())));
    auto p = provider(mock);
    ShortTimeLimit limit(1500ms);
    expectFailsWithin(10s, [&] { return p->loadConfig(); });
    EXPECT_EQ(errorAlerts(alerts), 1u) << "the time-out is shown as a transport error";
}

// The cancel check turns true once the service has the request (the server's
// thread records it); the request that would wait 30 s for its reply ends at
// once, and the cancelled transfer is not shown as an error.
TEST_F(QrksBounds, CancelEndsARequestInFlight) {
    MockQrks mock(qb::test::qrks::qrksIdentity());
    const auto arrived = [&mock](const char* endpoint) {
        return [&mock, endpoint] { return !mock.requests(endpoint).empty(); };
    };
    {
        SCOPED_TRACE("configuration, GET");
        mock.queue("config", late());
        auto p = provider(mock);
        p->setCancelCheck(arrived("config"));
        expectFailsWithin(5s, [&] { return p->loadConfig(); });
        EXPECT_EQ(errorAlerts(alerts), 0u);
    }
    {
        SCOPED_TRACE("sign start, POST");
        auto p = loggedIn(mock);
        mock.queue("startSign", late());
        p->setCancelCheck(arrived("startSign"));
        std::string retryAfter;
        expectFailsWithin(5s, [&] { return p->startSign({"{SHA-256}AAAA"}, retryAfter); });
        EXPECT_EQ(errorAlerts(alerts), 0u);
    }
}

// A service whose name server never answers: Cancel ends the request at once
// and the time limit holds, where the resolver's own retries take 10 s.
TEST_F(QrksBounds, StalledNameResolutionEndsAtCancelAndTheTimeLimit) {
    MockQrks mock(qb::test::qrks::qrksIdentity());
    const std::string stalled = std::string("https://") + qb::test::kStalledHost + "/qrks";
    {
        SCOPED_TRACE("cancel");
        qb::test::StalledResolver resolver;
        auto p = provider(mock, nullptr, stalled);
        const auto start = Clock::now();
        p->setCancelCheck([start] { return Clock::now() - start > 200ms; });
        expectFailsWithin(3s, [&] { return p->loadConfig(); });
        EXPECT_EQ(errorAlerts(alerts), 0u);
        EXPECT_EQ(resolver.lookups(), 1u);
    }
    {
        SCOPED_TRACE("time limit");
        qb::test::StalledResolver resolver;
        auto p = provider(mock, nullptr, stalled);
        ShortTimeLimit limit(1000ms);
        expectFailsWithin(3s, [&] { return p->loadConfig(); });
        EXPECT_EQ(errorAlerts(alerts), 1u) << "the time-out is shown as a transport error";
        EXPECT_EQ(resolver.lookups(), 1u);
    }
}

// Masked first, then cut: the token in the first few bytes is masked, and
// the line ends after 4 KiB with the length of the whole masked text.
TEST_F(QrksBounds, LongReplyLogsAShortLine) {
    MockQrks mock(qb::test::qrks::qrksIdentity());
    const std::string pad(4000000, 'a');
    mock.queue("config",
               ScriptedReply::json(200, R"({"JWT":"secret-token","pad":")" + pad + R"("})"));
    auto p = provider(mock);
    ASSERT_TRUE(p->loadConfig());
    expectShortLine(log.text(), R"(json response: {"JWT":"***","pad":"aaaa)", 4000022);
    EXPECT_FALSE(log.contains("secret-token"));
}

TEST_F(ARKSBounds, TricklingReplyEndsAtTheTimeLimit) {
    mock.setFault(
        "certificates", 0,
        trickling(ScriptedReply::json(200, R"({"pems":[)" + std::string(300, ' ') + "]}")));
    credentials.passwords = {std::string(kPassword)};
    auto p = provider();
    ShortTimeLimit limit(1500ms);
    expectFailsWithin(10s, [&] { return p->login(); });
    EXPECT_EQ(errorAlerts(alerts), 1u) << "the time-out is shown as a transport error";
}

TEST_F(ARKSBounds, CancelEndsARequestInFlight) {
    const auto arrived = [this](const char* endpoint) {
        return [this, endpoint] { return !mock.requests(endpoint).empty(); };
    };
    {
        SCOPED_TRACE("log-in, GET");
        mock.setFault("certificates", 0, late());
        credentials.passwords = {std::string(kPassword)};
        auto p = provider();
        p->setCancelCheck(arrived("certificates"));
        expectFailsWithin(5s, [&] { return p->login(); });
        EXPECT_EQ(errorAlerts(alerts), 0u);
    }
    {
        SCOPED_TRACE("sign start, POST");
        auto p = readyProvider(qb::test::arks::arksRsaSigner());
        mock.setFault("signHashesStart", 0, late());
        p->setCancelCheck(arrived("signHashesStart"));
        expectFailsWithin(5s,
                          [&] { return p->signHashesStart("SHA-256", {std::string(32, 'h')}); });
        EXPECT_EQ(errorAlerts(alerts), 0u);
    }
}

// A page that echoes the request: its secrets masked first, then the text cut.
TEST_F(ARKSBounds, LongReplyLogsAShortLine) {
    const std::string credentials = "YW5uYTpzM2NyZXQ=";  // anna:s3cret
    mock.server().setReply("/echo", ScriptedReply::typed(500, "text/html",
                                                         "Authorization: Basic " + credentials +
                                                             " " + std::string(4000000, 'p')));
    LogCapture log;
    auto response =
        SigningProviderARKS::httpGet(mock.server().url("/echo"), "Basic " + credentials);
    ASSERT_TRUE(response);
    expectShortLine(log.text(), "content: Authorization: ******** pppp", 4000024);
    EXPECT_FALSE(log.contains(credentials));
}
