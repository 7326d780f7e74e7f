#include "platform/OwnEntry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/MakeFolders.h"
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
    if (!ownedHere(dirFd, st))
        return what + " of user " + std::to_string(st.st_uid);
    // Another name of the same file may be any file of the user's.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return what + " with " + std::to_string(st.st_nlink) + " hard links";
    return what;
}

// The owner test last: it may make an entry to see what it shows.
bool ownFolder(int dirFd, const struct stat& st) {
    return S_ISDIR(st.st_mode) && ownedHere(dirFd, st);
}

bool ownFile(int dirFd, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && ownedHere(dirFd, st);
}

}  // namespace

bool errorShowsEntry(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
        case ENXIO:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

std::string randomName(const std::string& prefix) {
    unsigned char random[kRandomNameDigits / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return {};
    std::string name = prefix;
    for (unsigned char byte : random) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0xf];
    }
    return name;
}

bool ownedHere(int dirFd, const struct stat& entry) {
    if (entry.st_uid == geteuid())
        return true;
    // What shows another owner may still be ours where the file system maps
    // owners: an entry made just now shows what ours look like there. One
    // that cannot be made there tells nothing, and the entry is not ours.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string probe = randomName(".quillbarrow-owner-");
        if (probe.empty())
            return false;
        UniqueFd fd(TEMP_FAILURE_RETRY(openat(
            dirFd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        struct stat made {};
        const bool shown = fstat(fd.get(), &made) == 0;
        unlinkat(dirFd, probe.c_str(), 0);
        return shown && made.st_uid == entry.st_uid;
    }
    return false;
}

bool ownedIn(const std::string& folder, const struct stat& entry) {
    if (entry.st_uid == geteuid())
        return true;
    UniqueFd dir(TEMP_FAILURE_RETRY(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    return dir && ownedHere(dir.get(), entry);
}

OwnEntryOpener::OwnEntryOpener(const std::string& folder, std::string fallback,
                               std::vector<std::string>& notes)
    : folder_(folder), fallback_(std::move(fallback)), notes_(notes) {}

UniqueFd OwnEntryOpener::fail(const std::string& kind, const std::string& path, int error) {
    notes_.push_back(kind + " " + path + ": " + strerror(error) + "; " + fallback_);
    return {};
}

UniqueFd OwnEntryOpener::openFolder(const std::string& kind) {
    // Every step from the one folder that holds it, looked up once.
    const std::string parentPath = folderOf(folder_);
    const std::string name = nameOf(folder_);
    UniqueFd parent(
        TEMP_FAILURE_RETRY(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!parent)
        return fail(kind, folder_, errno);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Made just now: this opener's own, whatever owner it shows.
        const bool made = mkdirat(parent.get(), name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return fail(kind, folder_, errno);
        UniqueFd dir(TEMP_FAILURE_RETRY(
            openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        struct stat st {};
        if (dir) {
            if (fstat(dir.get(), &st) == 0 && (made || ownFolder(parent.get(), st))) {
                // A folder made by hand or by an older version may be open
                // to others.
                if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0)
                    notes_.push_back(folder_ + ": " + strerror(errno));
                return dir;
            }
        } else if (!errorShowsEntry(errno)) {
            return fail(kind, folder_, errno);
        }
        // Gone meanwhile, or made afresh by a launch at the same moment:
        // try again.
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!dir && ownFolder(parent.get(), st)))
            continue;
        if (!setAside(parent.get(), parentPath, name, describe(parent.get(), name, st), kind,
                      "folder"))
            return {};
    }
    notes_.push_back(folder_ + ": no folder of this user's own could be made; " + fallback_);
    return {};
}

UniqueFd OwnEntryOpener::openFile(int dir, const std::string& name, int access,
                                  const std::string& kind) {
    const std::string path = folder_ + "/" + name;
    // Without following a link; a FIFO without a reader must not hold the
    // caller.
    const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int create = 0;
    bool movedAside = false;
    // Opening what is there, making it where nothing is, and once moving aside
    // what cannot serve; each step may meet another launch's at the same moment.
    for (int step = 0; step < 4; ++step) {
        UniqueFd fd(TEMP_FAILURE_RETRY(openat(dir, name.c_str(), flags | create, 0600)));
        const int error = errno;
        struct stat st {};
        if (fd && create) {
            // Made just now: this opener's own, whatever owner it shows.
            fcntl(fd.get(), F_SETFL, access & O_APPEND);
            return fd;
        }
        if (!fd && (error == ENOENT || error == EEXIST)) {
            create = error == ENOENT ? O_CREAT | O_EXCL : 0;
            continue;
        }
        std::string what;
        if (fd) {
            if (fstat(fd.get(), &st) != 0)
                return fail(kind, path, errno);
            if (ownFile(dir, st)) {
                fcntl(fd.get(), F_SETFL, access & O_APPEND);
                if ((st.st_mode & 07777) != 0600)
                    fchmod(fd.get(), 0600);
                return fd;
            }
            what = describe(dir, name, st);
        } else {
            // An error that says nothing of the entry (no descriptor left, a
            // failing disk) leaves it where it is: another client may hold it.
            if (!errorShowsEntry(error) ||
                fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(kind, path, error);
            what = describe(dir, name, st);
            if (ownFile(dir, st))
                what += " that does not open for writing (" + std::string(strerror(error)) + ")";
        }
        if (movedAside) {
            notes_.push_back(kind + " " + path + " is " + what +
                             " again, not a regular file of this user's own; " + fallback_);
            return {};
        }
        if (!setAside(dir, folder_, name, what, kind, "regular file"))
            return {};
        movedAside = true;
        create = O_CREAT | O_EXCL;
    }
    notes_.push_back(kind + " " + path + ": no regular file of this user's own could be made; " +
                     fallback_);
    return {};
}

bool OwnEntryOpener::setAside(int dir, const std::string& dirPath, const std::string& name,
                              const std::string& what, const std::string& kind,
                              const char* wanted) {
    std::string error;
    const std::string aside = moveAside(dir, name, kAsideTag, error);
    const std::string head = kind + " " + dirPath + "/" + name;
    if (aside.empty()) {
        notes_.push_back(head + " is " + what + ", not a " + wanted +
                         " of this user's own, and cannot be moved aside (" + error + "); " +
                         fallback_);
        return false;
    }
    notes_.push_back(head + " was " + what + ", not a " + wanted +
                     " of this user's own; moved aside to " + dirPath + "/" + aside +
                     ", starting a fresh one");
    return true;
}

}  // namespace qb
