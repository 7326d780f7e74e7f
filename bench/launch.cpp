// bench_launch: from the launch of the client with an "esign:" URL to its
// window showing the session's data, against the mock signing service on
// 127.0.0.1 (offscreen), and the client's resident memory at that moment with
// its one window. Each run is a fresh process with a fresh home folder.
//
// Usage: bench_launch [RUNS]   (default 10). Goals: under 300 ms, under 60 MB.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ClientMain.h"
#include "app/ViewController.h"
#include "bench/BenchClient.h"
#include "platform/Url.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace {

using namespace qb::test;
using namespace qb::bench;

long long monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The client, started by the parent with the launch time in the environment:
// reports when a window shows the session data, then ends.
int runClient(int argc, char** argv) {
    const long long t0 = std::atoll(getenv("QB_BENCH_LAUNCHED_US"));
    return qb::clientMain(argc, argv, [t0](qb::AppDelegate& delegate) {
        auto* poll = new QTimer(&delegate);
        QObject::connect(poll, &QTimer::timeout, [poll, t0, &delegate] {
            for (const auto& entry : delegate.windowControllers()) {
                auto* w = qobject_cast<qb::ViewController*>(entry.data());
                if (!w || !w->okButton()->isEnabled())
                    continue;
                poll->stop();
                const long long shown = monotonicMicros() - t0;
                std::printf("%lld %ld\n", shown, residentKb());
                std::fflush(stdout);
                QApplication::quit();
                return;
            }
        });
        poll->start(0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--client") {
        argv[1] = argv[0];
        return runClient(argc - 1, argv + 1);
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    std::string script = R"({"sessions": [)";
    for (int i = 0; i < runs; ++i) {
        script += std::string(i ? "," : "") + R"({"sessionId": "launch-)" + std::to_string(i) +
                  R"(", "SPName": "Bench", "documents": [{"documentId": "a", "name": "a.pdf"},
                  {"documentId": "b", "name": "b.txt"}]})";
    }
    script += "]}";
    MockSigningService service(script);

    std::vector<double> ms;
    std::vector<double> mb;
    for (int i = 0; i < runs; ++i) {
        TempDir home("qbbench");
        useScratchHome(home);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

        std::string url = esignUrl(service.sessionUrl(), "launch-" + std::to_string(i));
        setenv("QB_BENCH_LAUNCHED_US", std::to_string(monotonicMicros()).c_str(), 1);
        int output = -1;
        const pid_t pid = startSelfAsClient({url}, output);
        if (pid < 0)
            return 1;
        std::string line;
        char c;
        while (read(output, &c, 1) == 1 && c != '\n')
            line += c;
        close(output);
        int status = 0;
        waitpid(pid, &status, 0);
        long long us = 0;
        long kb = 0;
        if (std::sscanf(line.c_str(), "%lld %ld", &us, &kb) != 2) {
            std::cerr << "run " << i << ": the client did not show the session\n";
            return 1;
        }
        ms.push_back(us / 1000.0);
        mb.push_back(kb / 1024.0);
    }
    auto report = [](const char* what, std::vector<double> v, const char* unit, double goal) {
        std::sort(v.begin(), v.end());
        std::printf("%-34s median %7.1f %s  min %7.1f  max %7.1f  (goal under %.0f %s)\n", what,
                    v[v.size() / 2], unit, v.front(), v.back(), goal, unit);
    };
    std::printf("%d launches against the mock signing service, offscreen\n", runs);
    report("launch to session shown", ms, "ms", 300);
    report("resident memory, one window", mb, "MB", 60);
    return 0;
}
