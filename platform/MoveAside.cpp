/*
 * Moves a directory entry to a fresh, timestamped name without replacing anything. Where rename
 * cannot refuse to replace, it falls back to a hard link followed by an unlink.
 */
#include "platform/MoveAside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qb {

std::string moveAside(int dirFd, const std::string& name, const std::string& tag,
                      std::string& error) {
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = name + "." + tag + "-" + stamp;
    for (int n = 1; n <= 100; ++n) {
        // Tries name.tag-YYYYMMDD-HHMMSS first, then the same name with -2 up to -100; each EEXIST
        // moves on to the next candidate.
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (renameat2(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        // A file system that cannot rename without replacing: a hard link
        // never replaces either (and links a symbolic link itself).
        if ((errno == EINVAL || errno == ENOSYS) &&
            linkat(dirFd, name.c_str(), dirFd, aside.c_str(), 0) == 0) {
            unlinkat(dirFd, name.c_str(), 0);
            return aside;
        }
        // errno here is linkat's when the link was tried.
        if (errno != EEXIST) {
            error = strerror(errno);
            return {};
        }
    }
    error = "no free name";
    return {};
}

}  // namespace qb
