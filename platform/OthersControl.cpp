#include "platform/OthersControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>

namespace qb {

namespace {

// Links followed on one path, as the kernel does.
constexpr int kMaxLinks = 40;

void pushNames(const std::string& path, std::deque<std::string>& names) {
    std::deque<std::string> these;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            these.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    names.insert(names.begin(), these.begin(), these.end());
}

// What of st another user controls, or empty.
std::string controller(const std::string& path, const struct stat& st) {
    if (st.st_uid != 0)
        return path + " is user " + std::to_string(st.st_uid) + "'s";
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    // In a sticky folder no one else renames or removes root's entries.
    if (S_ISDIR(st.st_mode) && othersWrite && (st.st_mode & S_ISVTX) == 0)
        return path + " can be written by others";
    return {};
}

}  // namespace

std::string othersControl(const std::string& path) {
    if (geteuid() != 0)
        return {};
    std::deque<std::string> names;
    pushNames(path, names);
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return "the working folder";
        pushNames(cwd, names);
    }
    struct stat st {};
    if (stat("/", &st) != 0)
        return {};
    if (std::string who = controller("/", st); !who.empty())
        return who;
    std::string at;  // checked so far, without its links; "" for the root
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            const size_t slash = at.find_last_of('/');
            at.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        const std::string next = at + "/" + name;
        // What is missing is made below what was checked; what does not look
        // up fails the act itself.
        if (lstat(next.c_str(), &st) != 0)
            return {};
        if (std::string who = controller(next, st); !who.empty())
            return who;
        if (S_ISLNK(st.st_mode)) {
            char to[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), to, sizeof to);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof to || ++links > kMaxLinks)
                return {};
            const std::string target(to, static_cast<size_t>(n));
            if (target.starts_with('/'))
                at.clear();
            pushNames(target, names);
            continue;
        }
        at = next;
    }
    return {};
}

}  // namespace qb
