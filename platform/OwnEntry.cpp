#include "platform/OwnEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/MakeFolders.h"
#include "platform/MoveAside.h"

namespace qb {

namespace {

constexpr const char* kAsideTag = "moved-aside";

// What is at a path that is not what we use, for the log line.
std::string describe(int dirFd, const std::string& name, const struct stat& st,
                     const struct stat& folder) {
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
    if (!ownedLikeFolder(st, folder))
        return what + " of user " + std::to_string(st.st_uid);
    // Another name of the same file may be any file of the user's.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return what + " with " + std::to_string(st.st_nlink) + " hard links";
    return what;
}

bool ownFolder(const struct stat& st, const struct stat& parent) {
    return S_ISDIR(st.st_mode) && ownedLikeFolder(st, parent);
}

bool ownFile(const struct stat& st, const struct stat& folder) {
    return S_ISREG(st.st_mode) && ownedLikeFolder(st, folder) && st.st_nlink == 1;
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

bool ownedLikeFolder(const struct stat& entry, const struct stat& folder) {
    return entry.st_uid == folder.st_uid;
}

bool giveToFolderOwner(int dirFd, const char* name, const struct stat& folder) {
    const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    struct stat made {};
    if (geteuid() != 0 || (fstatat(dirFd, name, &made, flags) == 0 &&
                           made.st_uid == folder.st_uid && made.st_gid == folder.st_gid))
        return true;
    return fchownat(dirFd, name, folder.st_uid, folder.st_gid, flags) == 0;
}

OwnEntryOpener::OwnEntryOpener(const std::string& folder, std::string fallback,
                               std::vector<std::string>& notes)
    : folder_(folder), fallback_(std::move(fallback)), notes_(notes) {}

UniqueFd OwnEntryOpener::fail(const std::string& kind, const std::string& path, int error) {
    notes_.push_back(kind + " " + path + ": " + strerror(error) + "; " + fallback_);
    return {};
}

UniqueFd OwnEntryOpener::openFolder(const std::string& kind) {
    struct stat parent {};
    if (stat(folderOf(folder_).c_str(), &parent) != 0)
        return fail(kind, folder_, errno);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Made just now: this opener's own, whatever owner it shows.
        const bool made = mkdir(folder_.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return fail(kind, folder_, errno);
        UniqueFd dir(TEMP_FAILURE_RETRY(
            ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        struct stat st {};
        if (dir) {
            if (fstat(dir.get(), &st) == 0 && (made || ownFolder(st, parent))) {
                if (made && !giveToFolderOwner(dir.get(), "", parent))
                    return fail(kind, folder_, errno);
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
        if (fstatat(AT_FDCWD, folder_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!dir && ownFolder(st, parent)))
            continue;
        if (!setAside(AT_FDCWD, folder_, folder_, describe(AT_FDCWD, folder_, st, parent), kind,
                      "folder"))
            return {};
    }
    notes_.push_back(folder_ + ": no folder of this user's own could be made; " + fallback_);
    return {};
}

UniqueFd OwnEntryOpener::openFile(int dir, const std::string& name, int access,
                                  const std::string& kind) {
    const std::string path = folder_ + "/" + name;
    struct stat folder {};
    if (fstat(dir, &folder) != 0)
        return fail(kind, path, errno);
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
            if (!giveToFolderOwner(fd.get(), "", folder))
                return fail(kind, path, errno);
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
            if (ownFile(st, folder)) {
                fcntl(fd.get(), F_SETFL, access & O_APPEND);
                if ((st.st_mode & 07777) != 0600)
                    fchmod(fd.get(), 0600);
                return fd;
            }
            what = describe(dir, name, st, folder);
        } else {
            // An error that says nothing of the entry (no descriptor left, a
            // failing disk) leaves it where it is: another client may hold it.
            if (!errorShowsEntry(error) ||
                fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(kind, path, error);
            what = describe(dir, name, st, folder);
            if (ownFile(st, folder))
                what += " that does not open for writing (" + std::string(strerror(error)) + ")";
        }
        if (movedAside) {
            notes_.push_back(kind + " " + path + " is " + what +
                             " again, not a regular file of this user's own; " + fallback_);
            return {};
        }
        if (!setAside(dir, name, path, what, kind, "regular file"))
            return {};
        movedAside = true;
        create = O_CREAT | O_EXCL;
    }
    notes_.push_back(kind + " " + path + ": no regular file of this user's own could be made; " +
                     fallback_);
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
