// quillbarrow-demo: a signing session to try the client with, on any machine.
//
// Makes a scratch home folder with a certificate store that holds one demo
// identity ("Demo Signer"), starts the mock signing service on 127.0.0.1 with
// a deployment file that trusts it, and starts the client in that home with a
// "SELECT_CERTIFICATE_AND_SIGN" session of two documents. Press OK, choose the
// demo certificate, and the service checks the signatures. When the session
// has ended at the service (or the client ends before that), the demo says
// what the service received and, when no verified signatures came, the end of
// the client's log. Arguments after the program name go to the client.
//
// However it ends (the client ending, Ctrl-C, SIGTERM, SIGHUP, a failure) it
// stops the client and the service and removes the scratch folder, which holds
// every file it makes. Interrupted, it ends with 128 + the signal's number.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Url.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/fixtures/NssDatabase.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestPki.h"

extern char** environ;

namespace {

using namespace qb::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "demo-session-1";

volatile sig_atomic_t gStopSignal = 0;

void onStopSignal(int signal) {
    gStopSignal = signal;
}

// Without SA_RESTART, so that a wait in progress returns early; the handler is
// reset to the default in the programs the demo starts.
void catchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void sleepFor(std::chrono::milliseconds duration) {
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(duration).count())};
    nanosleep(&ts, nullptr);
}

// The client's process: stopped (SIGTERM, then SIGKILL when it lingers) and
// reaped when the object goes.
class Client {
  public:
    explicit Client(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + args[0]);
    }
    ~Client() { stop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool running() {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    // The demo's own exit status from the client's.
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1; }

  private:
    void stop() {
        if (!running())
            return;
        kill(pid_, SIGTERM);
        for (auto end = Clock::now() + 5s; Clock::now() < end && running();)
            sleepFor(50ms);
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int status_ = 0;
};

std::string sessionScript() {
    return R"({"sessions": [{"sessionId": ")" + std::string(kSessionId) +
           R"(", "mode": "SELECT_CERTIFICATE_AND_SIGN",
        "SPName": "Quillbarrow Demo Service",
        "message": "Please sign the two demo documents with the demo certificate.",
        "documents": [
            {"documentId": "contract", "name": "Service contract.pdf",
             "content": "The demo service contract."},
            {"documentId": "annex", "name": "Annex A.txt", "content": "The annex."}],
        "pending": 1}]})";
}

std::string esignUrl(const std::string& sessionUrl) {
    const std::string json = R"({"sessionUrl":")" + sessionUrl + R"(","sessionId":")" + kSessionId +
                             R"(","mode":"SELECT_CERTIFICATE_AND_SIGN"})";
    return "esign:" + qb::percentEncodeComponent(json);
}

// A D-Bus address naming the socket at path: bytes outside the safe set escaped.
std::string busAddress(const std::string& path) {
    static const char* hex = "0123456789abcdef";
    std::string out = "unix:path=";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("-_/.*", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The client keeps to the user's session bus. Without an address, and with the
// runtime folder moved into the scratch folder, D-Bus would start a bus of its
// own for the client on X11 (autolaunch), which outlives the demo: the bus
// under the user's runtime folder is named instead or, when there is none, a
// socket that nothing serves.
void keepToTheSessionBus(const std::string& scratch) {
    if (getenv("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string userBus = runtime ? std::string(runtime) + "/bus" : std::string();
    struct stat st;
    const bool served = !userBus.empty() && stat(userBus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    setenv("DBUS_SESSION_BUS_ADDRESS",
           busAddress(served ? userBus : scratch + "/no-session-bus").c_str(), 1);
}

// The service has had the signed hashes or a cancellation: nothing follows.
bool sessionEnded(const MockSigningService& service) {
    for (const auto& r : service.records()) {
        if (r.endpoint == "signedHashes" || r.endpoint == "cancel")
            return true;
    }
    return false;
}

void tail(const std::string& path, size_t lines) {
    std::istringstream in(readFile(path));
    std::vector<std::string> all;
    std::string line;
    while (std::getline(in, line))
        all.push_back(line);
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        std::cout << "  " << all[i] << "\n";
}

void report(const MockSigningService& service, const std::string& home) {
    std::cout << "\nWhat the service received:";
    for (const auto& r : service.records())
        std::cout << " " << r.endpoint;
    std::cout << "\n";
    auto posted = service.records("signedHashes");
    if (!posted.empty() && posted.back().valid.value_or(false)) {
        std::cout << "The signatures of " << posted.back().documents.size()
                  << " documents were verified by the service.\n";
    } else {
        std::cout << "No verified signatures were posted. The end of the client's log:\n";
        tail(home + "/.Quillbarrow/log/Quillbarrow.log", 20);
    }
    std::cout << std::flush;
}

int runDemo(int argc, char** argv) {
    TempDir scratch("quillbarrow-demo");
    // Every temporary file of the demo's parts, and of the client, goes in here.
    const std::string tmp = scratch.file("tmp");
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string home = scratch.file("home");
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(home + "/.pki");
    std::filesystem::create_directories(home + "/run");
    chmod((home + "/run").c_str(), 0700);

    CertOptions options;
    options.commonName = "Demo Signer";
    options.organization = "Quillbarrow Demo";
    TestIdentity signer = issueCert(makeCA("Quillbarrow Demo CA"), options);
    NssDatabase store;
    store.importIdentity(signer, "Demo Signer");
    std::filesystem::create_directory_symlink(store.folder(), home + "/.pki/nssdb");
    if (gStopSignal)
        return 128 + gStopSignal;

    // Points QUILLBARROW_DEPLOYMENT at a file that trusts the service.
    MockSigningService service(sessionScript());
    const std::string url = esignUrl(service.sessionUrl());

    keepToTheSessionBus(scratch.path());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);

    std::vector<std::string> args = {std::string(QB_BINARY_DIR) + "/app/quillbarrow"};
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    args.push_back(url);

    if (gStopSignal)
        return 128 + gStopSignal;
    std::cout << "Demo signing service: " << service.baseUrl() << "\n"
              << "Session URL: " << url << "\n"
              << "Press OK in the window and choose \"Demo Signer\"." << std::endl;
    Client client(std::move(args));

    // The report comes when the session has ended, not when the client does:
    // an open Preferences window keeps the client running.
    bool reported = false;
    Clock::time_point reportedAt;
    bool toldStillOpen = false;
    while (!gStopSignal && client.running()) {
        if (!reported && sessionEnded(service)) {
            std::cout << "\nThe session has ended.";
            report(service, home);
            reported = true;
            reportedAt = Clock::now();
        } else if (reported && !toldStillOpen && Clock::now() - reportedAt > 2s) {
            std::cout << "The client is still running: the demo ends when the client's last "
                         "window (the session's window, or Preferences) is closed."
                      << std::endl;
            toldStillOpen = true;
        }
        sleepFor(200ms);
    }
    if (gStopSignal)
        return 128 + gStopSignal;
    if (!reported)
        report(service, home);
    return client.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    catchStopSignals();
    int code = 1;
    try {
        code = runDemo(argc, argv);
    } catch (const std::exception& e) {
        if (!gStopSignal)
            std::cerr << "demo: " << e.what() << "\n";
    }
    if (gStopSignal) {
        std::cout << "\nThe demo was stopped; the client, the service and the scratch folder are "
                     "gone."
                  << std::endl;
        code = 128 + gStopSignal;
    }
    return code;
}
