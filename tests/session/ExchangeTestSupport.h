#pragma once

// Shared pieces of the exchange tests: a session pointed at the mock signing
// service and a completion counter.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/Sleep.h"
#include "platform/Workers.h"
#include "session/SessionWindow.h"
#include "session/SigningSession.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/SleepRecorder.h"
#include "tests/fixtures/TestPki.h"

namespace qb::test {

// The signer of the exchange tests (an RSA key under a test CA), made once.
inline const TestIdentity& signerIdentity() {
    static TestIdentity id = issueCert(makeCA("Exchange Test CA", KeyKind::P256));
    return id;
}

// A loaded session of the mock service whose whitelist admits 127.0.0.1.
inline std::shared_ptr<SigningSession> mockSession(const MockSigningService& mock,
                                                   const std::string& sessionId,
                                                   const std::string& mode) {
    auto s = SigningSession::create();
    std::string payload = "{\"sessionUrl\":\"" + mock.sessionUrl() + "\",\"sessionId\":\"" +
                          sessionId + "\",\"mode\":\"" + mode + "\"}";
    s->loadUrlJson(payload);
    s->appendWhiteList({"127.0.0.1"});
    return s;
}

// The window's side of a session's start: once the whitelist is in, the
// session data is asked for; an empty list ends the start there.
class StartWindow : public SessionWindow {
  public:
    StartWindow(std::weak_ptr<SigningSession> session, SigningSession::Completion done)
        : session_(std::move(session)), done_(std::move(done)) {}

    void whiteListLoaded() override {
        auto session = session_.lock();
        if (session && !session->whiteList().empty())
            session->getSession(done_);
        else if (done_)
            done_();
    }
    void stopProgress() override {}

  private:
    std::weak_ptr<SigningSession> session_;
    SigningSession::Completion done_;
};

// Counts the runs of a completion.
class Completions {
  public:
    SigningSession::Completion make() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            cv_.notify_all();
        };
    }
    // Waits for the first run, then for every request thread to end, so that a
    // second run would have shown; answers how many runs there were.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, timeout, [this] { return count_ > 0; });
        }
        waitForWorkers();
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Runs one exchange and answers how many times its completion ran.
inline int run(const std::function<void(SigningSession::Completion)>& exchange) {
    Completions done;
    exchange(done.make());
    return done.wait();
}

// Text as a JSON string, quotes included, for writing it into a script.
inline std::string jsonQuoted(const std::string& text) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buf.GetString();
}

}  // namespace qb::test
