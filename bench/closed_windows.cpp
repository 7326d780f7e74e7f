// bench_closed_windows: one client that stays up while it serves session after
// session, as a user who signs all day meets it. A first session's window stays
// open (so the client keeps running); then each session is handed to the
// client, its window shows the session's data with the document table, the
// user cancels it, and the window closes. The client's resident memory, and
// with --xvfb the X server's, are read after a warm-up and at the end: what a
// closed window keeps shows as growth per session.
//
// Usage: bench_closed_windows [SESSIONS] [--xvfb]   (default 300, offscreen).
// Goals: the client grows by under 200 kB per closed session, the X server
// not at all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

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

constexpr int kWarmUp = 20;

// The client's side: drives the sessions on the GUI thread and prints
// "SESSION CLIENT_KB XSERVER_KB" after the warm-up and at the end.
class Driver : public QObject {
  public:
    Driver(qb::AppDelegate& delegate, std::string sessionUrl, int sessions, std::string xPid)
        : QObject(&delegate),
          delegate_(delegate),
          sessionUrl_(std::move(sessionUrl)),
          sessions_(sessions),
          xPid_(std::move(xPid)) {
        connect(&timer_, &QTimer::timeout, this, [this] { step(); });
        timer_.start(1);
    }

  private:
    enum class Stage { Hand, Ready, Closing };

    qb::ViewController* last() const {
        return qobject_cast<qb::ViewController*>(delegate_.windowControllers().back().data());
    }

    void report(int session) {
        std::printf("%d %ld %ld\n", session, residentKb("self"),
                    xPid_.empty() ? 0L : residentKb(xPid_));
        std::fflush(stdout);
    }

    void step() {
        switch (stage_) {
            case Stage::Hand:
                delegate_.handleUrl(esignUrl(sessionUrl_, "w-" + std::to_string(next_)));
                window_ = last();
                stage_ = Stage::Ready;
                return;
            case Stage::Ready:
                // The session's data on screen, drawn into the window's image.
                if (!window_->okButton()->isEnabled() || !window_->windowHandle() ||
                    !window_->windowHandle()->isExposed())
                    return;
                window_->repaint();
                // The first session's window stays open: the client runs on.
                if (next_ == 0) {
                    ++next_;
                    stage_ = Stage::Hand;
                    return;
                }
                window_->cancelButton()->click();
                stage_ = Stage::Closing;
                return;
            case Stage::Closing:
                if (window_->isVisible())
                    return;
                if (next_ == kWarmUp || next_ == sessions_ / 2 + kWarmUp ||
                    next_ == sessions_ + kWarmUp)
                    report(next_);
                if (next_ == sessions_ + kWarmUp) {
                    timer_.stop();
                    QApplication::quit();
                    return;
                }
                ++next_;
                stage_ = Stage::Hand;
                return;
        }
    }

    qb::AppDelegate& delegate_;
    const std::string sessionUrl_;
    const int sessions_;
    const std::string xPid_;
    QTimer timer_;
    Stage stage_ = Stage::Hand;
    int next_ = 0;
    qb::ViewController* window_ = nullptr;
};

int runClient(int argc, char** argv) {
    const std::string sessionUrl = getenv("QB_BENCH_SESSION_URL");
    const int sessions = std::atoi(getenv("QB_BENCH_SESSIONS"));
    const char* xPid = getenv("QB_BENCH_XSERVER_PID");
    return qb::clientMain(argc, argv, [&](qb::AppDelegate& delegate) {
        new Driver(delegate, sessionUrl, sessions, xPid ? xPid : "");
    });
}

// Starts Xvfb on a free display; answers its pid and display number.
bool startXvfb(pid_t& pid, std::string& display) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string prog = "Xvfb";
    std::string fd = std::to_string(fds[1]);
    std::string displayfd = "-displayfd";
    std::string screen = "-screen";
    std::string zero = "0";
    std::string geometry = "1280x1024x24";
    std::string nolisten = "-nolisten";
    std::string tcp = "tcp";
    char* args[] = {prog.data(),     displayfd.data(), fd.data(),  screen.data(), zero.data(),
                    geometry.data(), nolisten.data(),  tcp.data(), nullptr};
    const int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        display += c;
    close(fds[0]);
    return !display.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--client") {
        argv[1] = argv[0];
        return runClient(argc - 1, argv + 1);
    }
    int sessions = 300;
    bool xvfb = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--xvfb")
            xvfb = true;
        else
            sessions = std::max(1, std::atoi(argv[i]));
    }

    std::string script = R"({"sessions": [)";
    for (int i = 0; i <= sessions + kWarmUp; ++i) {
        script += std::string(i ? "," : "") + R"({"sessionId": "w-)" + std::to_string(i) +
                  R"(", "SPName": "Bench", "message": "Please sign", "documents": [
                  {"documentId": "a", "name": "contract.pdf", "downloadUrl": "https://127.0.0.1/a"},
                  {"documentId": "b", "name": "annex.txt"}]})";
    }
    script += "]}";
    MockSigningService service(script);

    TempDir home("qbbench");
    useScratchHome(home);
    setenv("QB_BENCH_SESSION_URL", service.sessionUrl().c_str(), 1);
    setenv("QB_BENCH_SESSIONS", std::to_string(sessions).c_str(), 1);

    pid_t xPid = -1;
    if (xvfb) {
        std::string display;
        if (!startXvfb(xPid, display)) {
            std::cerr << "Xvfb did not start\n";
            return 1;
        }
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("QB_BENCH_XSERVER_PID", std::to_string(xPid).c_str(), 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("QB_BENCH_XSERVER_PID");
    }

    int output = -1;
    const pid_t pid = startSelfAsClient({}, output);
    std::vector<std::vector<long>> rows;
    if (pid >= 0) {
        FILE* in = fdopen(output, "r");
        long session = 0, client = 0, server = 0;
        while (std::fscanf(in, "%ld %ld %ld", &session, &client, &server) == 3)
            rows.push_back({session, client, server});
        std::fclose(in);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (xPid > 0) {
        kill(xPid, SIGTERM);
        waitpid(xPid, nullptr, 0);
    }
    if (rows.size() != 3) {
        std::cerr << "the client did not serve every session\n";
        return 1;
    }
    // Growth per closed session over a span of the rows, in kB.
    const auto perSession = [&rows](size_t from, size_t to, size_t column) {
        return static_cast<double>(rows[to][column] - rows[from][column]) /
               static_cast<double>(rows[to][0] - rows[from][0]);
    };
    std::printf("%d sessions after %d to warm up, each cancelled and its window closed, %s\n",
                sessions, kWarmUp, xvfb ? "under Xvfb" : "offscreen");
    std::printf("%-9s %8s %8s %13s %13s %13s\n", "", "start", "end", "kB/session", "first half",
                "second half");
    const auto line = [&](const char* what, size_t column, const char* goal) {
        std::printf("%-9s %5.1f MB %5.1f MB %13.1f %13.1f %13.1f   (goal %s)\n", what,
                    rows[0][column] / 1024.0, rows[2][column] / 1024.0, perSession(0, 2, column),
                    perSession(0, 1, column), perSession(1, 2, column), goal);
    };
    line("client", 1, "under 200 kB per session");
    if (xvfb)
        line("X server", 2, "flat");
    return 0;
}
