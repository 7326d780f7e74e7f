#include "platform/OwnEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/MoveAside.h"

namespace qb {

namespace {

constexpr const char* kAsideTag = "moved-aside";

// What is at a path that is not what we use, for the log line.
std::string describe(int dirFd, const std::string& name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlinkat(dirFd, name.c_str(), target, sizeof target);
        if (n < 0)
            return "a link";
        return "a link to " + std::string(target, static_cast<size_t>(n));
    }
    std::string what = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISREG(st.st_mode)  ? "a file"
                                              : "a device";
    if (st.st_uid != getuid())
        return what + " of user " + std::to_string(st.st_uid);
    // Another name of the same file may be any file of the user's.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return what + " with " + std::to_string(st.st_nlink) + " hard links";
    return what;
}

bool ownFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

bool ownFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_nlink == 1;
}

}  // namespace

OwnEntryOpener::OwnEntryOpener(const std::string& folder, std::string fallback,
                               std::vector<std::string>& notes)
    : folder_(folder), fallback_(std::move(fallback)), notes_(notes) {}

UniqueFd OwnEntryOpener::openFolder(const std::string& kind) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
            notes_.push_back(folder_ + ": " + strerror(errno));
            return {};
        }
        UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (dir) {
            if (fstat(dir.get(), &st) == 0 && ownFolder(st)) {
                // A folder made by hand or by an older version may be open
                // to others.
                if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0)
                    notes_.push_back(folder_ + ": " + strerror(errno));
                return dir;
            }
        } else if (errno != ELOOP && errno != ENOTDIR && errno != EACCES) {
            notes_.push_back(folder_ + ": " + strerror(errno));
            return {};
        }
        // Gone meanwhile, or made afresh by a launch at the same moment:
        // try again.
        if (fstatat(AT_FDCWD, folder_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!dir && ownFolder(st)))
            continue;
        if (!setAside(AT_FDCWD, folder_, folder_, describe(AT_FDCWD, folder_, st), kind, "folder"))
            return {};
    }
    notes_.push_back(folder_ + ": no folder of this user's own could be made");
    return {};
}

UniqueFd OwnEntryOpener::openFile(int dir, const std::string& name, int access,
                                  const std::string& kind) {
    const std::string path = folder_ + "/" + name;
    int exclusive = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Without following a link; a FIFO without a reader must not hold the
        // caller.
        UniqueFd fd(openat(dir, name.c_str(),
                           access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | exclusive,
                           0600));
        struct stat st {};
        std::string what;
        if (fd) {
            if (fstat(fd.get(), &st) != 0) {
                notes_.push_back(path + ": " + strerror(errno));
                return {};
            }
            if (ownFile(st)) {
                fcntl(fd.get(), F_SETFL, access & O_APPEND);
                if ((st.st_mode & 07777) != 0600)
                    fchmod(fd.get(), 0600);
                return fd;
            }
            what = describe(dir, name, st);
        } else {
            const int error = errno;
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                notes_.push_back(path + ": " + strerror(error));
                return {};
            }
            what = describe(dir, name, st);
            if (ownFile(st))
                what += " that does not open for writing (" + std::string(strerror(error)) + ")";
        }
        if (attempt > 0) {
            notes_.push_back(kind + " " + path + " is " + what +
                             " again, not a regular file of this user's own; " + fallback_);
            return {};
        }
        if (!setAside(dir, name, path, what, kind, "regular file"))
            return {};
        exclusive = O_EXCL;
    }
    return {};
}

bool OwnEntryOpener::setAside(int dir, const std::string& name, const std::string& path,
                              const std::string& what, const std::string& kind,
                              const char* wanted) {
    std::string error;
    const std::string aside = moveAside(dir, name, kAsideTag, error);
    const std::string head = kind + " " + path;
    if (aside.empty()) {
        notes_.push_back(head + " is " + what + ", not a " + wanted +
                         " of this user's own, and cannot be moved aside (" + error + "); " +
                         fallback_);
        return false;
    }
    const std::string asidePath = dir == AT_FDCWD ? aside : folder_ + "/" + aside;
    notes_.push_back(head + " was " + what + ", not a " + wanted +
                     " of this user's own; moved aside to " + asidePath + ", starting a fresh one");
    return true;
}

}  // namespace qb
