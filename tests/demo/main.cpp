// quillbarrow-demo: a signing session to try the client with, on any machine.
//
// Makes a scratch home folder with a certificate store that holds one demo
// identity ("Demo Signer"), starts the mock signing service on 127.0.0.1 with
// a deployment file that trusts it, and starts the client in that home with a
// "SELECT_CERTIFICATE_AND_SIGN" session of two documents. Press OK, choose the
// demo certificate, and the service checks the signatures. When the client
// ends, the demo says what the service received (and, when no verified
// signatures came, the end of the client's log) and removes the scratch
// folder. Arguments after the program name go to the client.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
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

constexpr const char* kSessionId = "demo-session-1";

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

void tail(const std::string& path, size_t lines) {
    std::istringstream in(readFile(path));
    std::vector<std::string> all;
    std::string line;
    while (std::getline(in, line))
        all.push_back(line);
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        std::cout << "  " << all[i] << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        TempDir scratch("quillbarrow-demo");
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

        // Points QUILLBARROW_DEPLOYMENT at a file that trusts the service.
        MockSigningService service(sessionScript());
        const std::string url = esignUrl(service.sessionUrl());

        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);

        std::string program = std::string(QB_BINARY_DIR) + "/app/quillbarrow";
        std::vector<std::string> args = {program};
        for (int i = 1; i < argc; ++i)
            args.emplace_back(argv[i]);
        args.push_back(url);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);

        std::cout << "Demo signing service: " << service.baseUrl() << "\n"
                  << "Session URL: " << url << "\n"
                  << "Press OK in the window and choose \"Demo Signer\"." << std::endl;
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargs.data(), environ) != 0) {
            std::cerr << "cannot start " << program << "\n";
            return 1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }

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
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        return 1;
    }
}
