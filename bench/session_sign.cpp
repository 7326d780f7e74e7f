// One "SELECT_CERTIFICATE_AND_SIGN" session against the mock signing service on
// 127.0.0.1, from the session data to the reply to the signed hashes, with an
// in-memory RSA 2048 key. Prints the wall time, the time spent signing and the
// rest per document for 1, 100 and 1,000 documents (median of five runs).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Workers.h"
#include "session/SigningSession.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TestSigningProvider.h"
#include "tests/fixtures/TestTls.h"

using namespace qb;
using namespace qb::test;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one exchange and waits for its completion. The completion may still
// come after a wait that gave up, so what it touches is shared with it.
bool exchange(const std::function<void(SigningSession::Completion)>& start) {
    // Held through a shared_ptr copied into the completion, so a completion arriving after the
    // 120-second wait has given up still finds the mutex and flag alive.
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    start([state] {
        std::lock_guard<std::mutex> lock(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    // Answers false when 120 seconds pass without a completion; the predicate guards against
    // spurious wakeups.
    return state->cv.wait_for(lock, std::chrono::seconds(120), [&] { return state->done; });
}

struct Figures {
    double wallMs = 0;
    double signMs = 0;
};

// Runs the steps in the order the service expects: fetch the session, choose and post the
// certificate, fetch the hashes, sign them, post the signatures. Any exchange that times out, or
// leaves a non-OK status, makes it answer false. The wall time also covers choosing the
// certificate, while signMs covers only signDocumentHashes.
bool runSession(const MockSigningService& mock, const std::string& id,
                TestSigningProvider& provider, Figures& out) {
    auto session = SigningSession::create();
    session->loadUrlJson("{\"sessionUrl\":\"" + mock.sessionUrl() + "\",\"sessionId\":\"" + id +
                         "\"}");
    // Allows the session's requests to reach the mock on the loopback address.
    session->appendWhiteList({"127.0.0.1"});

    auto t0 = Clock::now();
    if (!exchange([&](auto done) { session->getSession(done); }) || !session->status().isOK())
        return false;
    std::string pem;
    provider.selectCertificate(false, session->filters(), pem);
    session->setCertificate(pem);
    if (!exchange([&](auto done) { session->postCertificate(done); }) || !session->status().isOK())
        return false;
    // The extra lambda always answers false.
    if (!exchange([&](auto done) { session->getUnsignedHashes([] { return false; }, done); }) ||
        !session->status().isOK())
        return false;
    auto s0 = Clock::now();
    if (!session->signDocumentHashes(
            provider, [] { return false; }, [] {}))
        return false;
    auto s1 = Clock::now();
    if (!exchange([&](auto done) { session->postSignedHashes(done); }) || !session->status().isOK())
        return false;
    auto t1 = Clock::now();
    out.wallMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.signMs = std::chrono::duration<double, std::milli>(s1 - s0).count();
    return true;
}

}  // namespace

int main() {
    // Keeps the run from reading or writing the user's real home folder.
    isolateHome();
    TempDir dir("qbbench");
    const int runs = 5;
    const std::vector<int> sizes = {1, 100, 1000};

    // One session per size and run, named "n<docs>r<run>", for example "n100r3" for the fourth run
    // with 100 documents. All of them are loaded into the mock before any run starts.
    std::string sessions;
    for (int n : sizes) {
        for (int r = 0; r < runs; ++r) {
            std::string docs;
            for (int i = 0; i < n; ++i)
                docs += (i ? "," : "") + std::string("{\"documentId\":\"doc") + std::to_string(i) +
                        "\",\"name\":\"document " + std::to_string(i) + ".pdf\"}";
            sessions += std::string(sessions.empty() ? "" : ",") + "{\"sessionId\":\"n" +
                        std::to_string(n) + "r" + std::to_string(r) + "\",\"documents\":[" + docs +
                        "]}";
        }
    }
    MockSigningService mock("{\"sessions\":[" + sessions + "]}");
    // One in-memory key and certificate serve every session.
    TestSigningProvider provider(issueCert(makeCA("Bench CA"), CertOptions{}));

    std::printf("%8s %12s %12s %12s %16s\n", "docs", "wall ms", "signing ms", "rest ms",
                "rest ms per doc");
    for (int n : sizes) {
        std::vector<Figures> figures;
        for (int r = 0; r < runs; ++r) {
            Figures f;
            if (!runSession(mock, "n" + std::to_string(n) + "r" + std::to_string(r), provider, f)) {
                std::fprintf(stderr, "session with %d documents failed\n", n);
                return 1;
            }
            figures.push_back(f);
        }
        // Orders the runs by wall time minus signing time. With five runs the median is
        // figures[2], and all three printed times come from that one run.
        std::sort(figures.begin(), figures.end(), [](const Figures& a, const Figures& b) {
            return a.wallMs - a.signMs < b.wallMs - b.signMs;
        });
        const Figures& m = figures[runs / 2];
        double rest = m.wallMs - m.signMs;
        std::printf("%8d %12.2f %12.2f %12.2f %16.4f\n", n, m.wallMs, m.signMs, rest, rest / n);
    }
    // Counts the posts of signed hashes that the mock marked valid; a post with no verdict counts
    // as invalid. The exit status is 1 unless every post is valid.
    auto posted = mock.records("signedHashes");
    size_t valid = 0;
    for (const auto& r : posted)
        valid += r.valid.value_or(false) ? 1 : 0;
    std::printf("signatures verified by the service: %zu of %zu posts valid\n", valid,
                posted.size());
    // Lets background work end before main returns.
    waitForWorkers();
    return valid == posted.size() ? 0 : 1;
}
