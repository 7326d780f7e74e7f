// How the demo launcher and scripts/run end: whatever stops the demo, the
// client and the mock signing service are gone with it and so is its scratch
// folder; the report comes when the session has ended, also while the client
// stays open; without a display scripts/run says so and fails at once.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/fixtures/TempDir.h"

extern char** environ;

using namespace qb::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path().string() + "/stat");
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::string commandName(pid_t pid) {
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// Ends and reaps what the demo left to this process (see SetUpTestSuite),
// sparing the process `keep` that the test started itself; the names of those
// processes.
std::vector<std::string> reapLeftovers(pid_t keep = -1) {
    std::vector<std::string> left;
    for (pid_t child : childrenOf(getpid())) {
        if (child == keep)
            continue;
        left.push_back(commandName(child) + " (" + std::to_string(child) + ")");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return left;
}

bool isEmptyFolder(const std::string& path) {
    return std::filesystem::is_empty(path);
}

// This process's environment with the named variables replaced, or removed
// where the value is absent.
std::vector<std::string> environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!changes.count(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            env.push_back(name + "=" + *value);
    }
    return env;
}

// The demo launcher in a process group of its own, as a shell starts it, with
// its own TMPDIR, offscreen unless told otherwise, and its output read through
// a pipe.
class DemoRun {
  public:
    explicit DemoRun(const std::string& tmpdir,
                     std::map<std::string, std::optional<std::string>> changes = {}) {
        changes.emplace("QT_QPA_PLATFORM", "offscreen");
        changes["TMPDIR"] = tmpdir;
        tmpdir_ = tmpdir;
        std::vector<std::string> env = environment(changes);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = std::string(QB_BINARY_DIR) + "/tests/demo/quillbarrow-demo";
        char* argv[] = {program.data(), nullptr};

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0)
            throw std::runtime_error("cannot start " + program);
    }

    ~DemoRun() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        reapLeftovers(keep);
        close(out_);
    }

    // Reads the output until it holds `text`; false when the time is up.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto end = Clock::now() + limit;
        while (output.find(text) == std::string::npos) {
            if (!readSome(end))
                return false;
        }
        return true;
    }

    // The demo's exit code (-signal when a signal ended it), or nothing when it
    // still runs after `limit`.
    std::optional<int> waitForExit(std::chrono::seconds limit = 20s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                while (readSome(Clock::now() + 1s)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            readSome(Clock::now() + 100ms);
        }
        return std::nullopt;
    }

    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

    // The client's process, once the demo has started it.
    pid_t client(std::chrono::seconds limit = 60s) {
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            for (pid_t child : childrenOf(pid)) {
                if (commandName(child) == "quillbarrow")
                    return child;
            }
            readSome(Clock::now() + 50ms);
        }
        return -1;
    }

    // Waits until the client's log (in the demo's scratch home) holds `text`.
    bool waitForClientLog(const std::string& text, std::chrono::seconds limit = 60s) {
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            for (const auto& entry : std::filesystem::directory_iterator(tmpdir_)) {
                const std::string log =
                    entry.path().string() + "/home/.Quillbarrow/log/Quillbarrow.log";
                if (readFile(log).find(text) != std::string::npos)
                    return true;
            }
            readSome(Clock::now() + 50ms);
        }
        return false;
    }

    pid_t pid = -1;
    std::string output;
    pid_t keep = -1;  // a process of the test's own, not a leftover

  private:
    bool readSome(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{out_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string tmpdir_;
    int out_ = -1;
};

// Posts a cancellation of the demo's session to the service, as another
// client of the session would; the service's certificate is not checked.
long postCancel(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m,
                           std::regex("Demo signing service: (https://127\\.0\\.0\\.1:[0-9]+)")))
        return -1;
    const std::string url = m[1].str() + "/session";
    const std::string body = R"({"sessionId":"demo-session-1","cancel":true})";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = -1;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

class DemoEndTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Orphans of the demo come to this process, which sees what it left.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // Nothing the demo started outlives it: no process it left is adopted
    // here, running or ended, and its scratch folder is gone.
    void expectNothingLeft(pid_t keep = -1) {
        for (const std::string& process : reapLeftovers(keep))
            ADD_FAILURE() << "left behind: " << process;
        EXPECT_TRUE(isEmptyFolder(tmp.path()));
    }

    TempDir tmp{"qbdemotest"};
};

struct Stop {
    const char* name;
    int signal;
    bool toGroup;      // as the terminal's Ctrl-C does
    bool duringSetup;  // before the client starts
};

void PrintTo(const Stop& stop, std::ostream* out) {
    *out << stop.name;
}

class DemoStopTest : public DemoEndTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(DemoStopTest, StopsWhatItStartedAndRemovesTheScratchFolder) {
    const Stop stop = GetParam();
    DemoRun demo(tmp.path());
    if (stop.duringSetup) {
        // Its scratch folder is there: the certificate store is being made.
        for (auto end = Clock::now() + 30s; isEmptyFolder(tmp.path()) && Clock::now() < end;)
            usleep(5000);
        ASSERT_FALSE(isEmptyFolder(tmp.path()));
    } else {
        ASSERT_GT(demo.client(), 0) << demo.output;
    }
    kill(stop.toGroup ? -demo.pid : demo.pid, stop.signal);
    std::optional<int> code = demo.waitForExit();
    ASSERT_TRUE(code) << "still running:\n" << demo.output;
    EXPECT_EQ(*code, 128 + stop.signal) << demo.output;
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoStopTest,
                         ::testing::Values(Stop{"SIGTERM", SIGTERM, false, false},
                                           Stop{"CtrlC", SIGINT, true, false},
                                           Stop{"SIGHUPDuringSetup", SIGHUP, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client ending first (here killed) ends the demo with the report.
TEST_F(DemoEndTest, EndsWithTheClient) {
    DemoRun demo(tmp.path());
    pid_t client = demo.client();
    ASSERT_GT(client, 0) << demo.output;
    kill(client, SIGTERM);
    std::optional<int> code = demo.waitForExit();
    ASSERT_TRUE(code) << demo.output;
    EXPECT_EQ(*code, 1);
    EXPECT_NE(demo.output.find("What the service received:"), std::string::npos) << demo.output;
    expectNothingLeft();
}

// A session that has ended at the service is reported although the client
// stays open (as it does while its Preferences window is), and the demo says
// what it waits for.
TEST_F(DemoEndTest, ReportsTheSessionsEndWhileTheClientStaysOpen) {
    DemoRun demo(tmp.path());
    ASSERT_GT(demo.client(), 0) << demo.output;
    // The client can be seen before its lines are read from the pipe.
    ASSERT_TRUE(demo.waitForOutput("Session URL:", 20s)) << demo.output;
    ASSERT_EQ(postCancel(demo.output), 200) << demo.output;
    ASSERT_TRUE(demo.waitForOutput("What the service received:", 20s)) << demo.output;
    EXPECT_NE(demo.output.find("The session has ended."), std::string::npos) << demo.output;
    EXPECT_TRUE(demo.waitForOutput("The client is still running", 20s)) << demo.output;
    EXPECT_TRUE(demo.running());
    kill(demo.pid, SIGTERM);
    ASSERT_TRUE(demo.waitForExit()) << demo.output;
    expectNothingLeft();
}

// An X server of its own for one test; its display stays empty when Xvfb
// cannot be started.
class Xvfb {
  public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Kept open while the server runs: it writes its display number again
        // whenever it resets, and a write that fails ends it.
        displayFd_ = fds[0];
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb",     "-displayfd", fd,  "-nolisten", "tcp",
                                         "-noreset", "-screen",    "0", "800x600x24"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // The server writes its display number once it takes connections.
        pollfd pfd{displayFd_, POLLIN, 0};
        char buf[16] = {};
        if (poll(&pfd, 1, 20000) > 0 && read(displayFd_, buf, sizeof buf - 1) > 0)
            display = ":" + std::to_string(std::atoi(buf));
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (displayFd_ >= 0)
            close(displayFd_);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    std::string display;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int displayFd_ = -1;
};

// On X11 without a session bus, D-Bus would start one for the client
// (autolaunch) that outlives the demo; the demo lets none start.
TEST_F(DemoEndTest, StartsNoSessionBus) {
    Xvfb x;
    if (x.display.empty())
        GTEST_SKIP() << "no Xvfb";
    DemoRun demo(tmp.path(), {{"QT_QPA_PLATFORM", "xcb"},
                              {"DISPLAY", x.display},
                              {"WAYLAND_DISPLAY", std::nullopt},
                              {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                              {"XDG_RUNTIME_DIR", std::nullopt}});
    demo.keep = x.pid();
    ASSERT_GT(demo.client(), 0) << demo.output;
    // The client handles its URL once its window system is up, the bus with it.
    ASSERT_TRUE(demo.waitForClientLog("handleGetURLEvent")) << demo.output;
    kill(demo.pid, SIGTERM);
    std::optional<int> code = demo.waitForExit();
    ASSERT_TRUE(code) << demo.output;
    EXPECT_EQ(*code, 128 + SIGTERM) << demo.output;
    expectNothingLeft(x.pid());
}

// Without a display scripts/run fails at once, before installing or building.
TEST(RunScript, NeedsADisplay) {
    std::string output;
    ASSERT_EQ(runCommand("(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 bash " +
                             shellQuote(std::string(QB_SOURCE_DIR) + "/scripts/run") +
                             ") 2>&1; echo \"exit status $?\"",
                         &output),
              0);
    EXPECT_NE(output.find("exit status 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("needs a display"), std::string::npos) << output;
}

}  // namespace
