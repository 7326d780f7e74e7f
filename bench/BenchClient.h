#pragma once

// What the benchmarks that start the client as a child of their own share.

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Url.h"
#include "tests/fixtures/TempDir.h"

namespace qb::bench {

// The resident set of a process ("self" or a pid), in kB; -1 when unknown.
inline long residentKb(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

inline std::string esignUrl(const std::string& sessionUrl, const std::string& id) {
    return "esign:" + qb::percentEncodeComponent(R"({"sessionUrl":")" + sessionUrl +
                                                 R"(","sessionId":")" + id + R"("})");
}

// The client's home, settings and runtime folders in a scratch folder, for
// this process and the children it starts.
inline void useScratchHome(const qb::test::TempDir& home) {
    mkdir(home.file("run").c_str(), 0700);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.file("run").c_str(), 1);
}

// Starts this program again as "--client" with the arguments given, its
// standard output in a pipe whose reading end goes to output. The child's
// pid, or -1.
inline pid_t startSelfAsClient(std::vector<std::string> arguments, int& output) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    std::string self = "/proc/self/exe";
    arguments.insert(arguments.begin(), {self, "--client"});
    std::vector<char*> args;
    for (std::string& argument : arguments)
        args.push_back(argument.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    output = out[0];
    return pid;
}

}  // namespace qb::bench
