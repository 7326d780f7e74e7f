#include "platform/OthersControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/MakeFolders.h"
#include "platform/OwnEntry.h"

namespace qb {

namespace {

// Links followed on one path, as the kernel does.
constexpr int kMaxLinks = 40;

std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

bool othersWrite(const struct stat& st) {
    return (st.st_mode & S_IWOTH) != 0 ||
           ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != getegid());
}

bool sticky(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

std::string shown(const std::string& at) {
    return at.empty() ? "/" : at;
}

// The user's own entry or root's. Where an entry shows another owner, one made
// just now shows what the file system gives the user: inside a folder (a
// network home's mount shows its own owner only from within), else beside the
// entry. Root's own are only root's: it makes nothing among others' entries.
bool ownOrRoot(const std::string& folder, const std::string& path, const struct stat& st) {
    if (st.st_uid == 0 || st.st_uid == geteuid())
        return true;
    return geteuid() != 0 && ownedIn(S_ISDIR(st.st_mode) ? path : shown(folder), st);
}

class Walk {
  public:
    OthersControl run(const std::string& path) {
        if (lstat("/", &st_) != 0)
            fail("/ cannot be looked up (" + std::string(strerror(errno)) + ")");
        else if (!ownOrRoot("/", "/", st_))
            fail("/ is user " + std::to_string(st_.st_uid) + "'s", st_.st_uid);
        else if (othersWrite(st_) && !sticky(st_))
            fail("/ can be written by others");
        if (control_)
            return control_;
        root_ = st_;
        if (!path.starts_with('/')) {
            // The kernel starts from the working folder itself, not its path.
            char cwd[PATH_MAX];
            struct stat here {};
            if (!getcwd(cwd, sizeof cwd) || stat(".", &here) != 0) {
                fail("the working folder cannot be looked up (" + std::string(strerror(errno)) +
                     ")");
                return control_;
            }
            if (!follow(cwd))
                return control_;
            if (missing_ || here.st_dev != st_.st_dev || here.st_ino != st_.st_ino) {
                fail("the working folder is not where its path leads");
                return control_;
            }
        }
        follow(path);
        return control_;
    }

  private:
    bool fail(std::string what, std::optional<uid_t> user = std::nullopt) {
        control_.what = std::move(what);
        control_.user = user;
        return false;
    }

    // Goes along text from where the walk stands; false once control_ says
    // why it cannot go on.
    bool follow(const std::string& text) {
        if (text.starts_with('/')) {
            at_.clear();
            st_ = root_;
            missing_ = false;
        }
        for (const std::string& name : namesOf(text)) {
            if (name == ".")
                continue;
            if (name == "..") {
                at_ = at_.empty() || folderOf(at_) == "/" ? "" : folderOf(at_);
                // Back out of what is missing, to a folder checked before.
                struct stat up {};
                if (lstat(shown(at_).c_str(), &up) == 0) {
                    st_ = up;
                    missing_ = false;
                } else if (!missing_) {
                    return fail(shown(at_) + " cannot be looked up (" +
                                std::string(strerror(errno)) + ")");
                }
                continue;
            }
            const std::string next = at_ + "/" + name;
            // Below what is missing, or below what is no folder, nothing is:
            // what is made there is made by the owner of the folder checked.
            if (missing_ || !S_ISDIR(st_.st_mode)) {
                missing_ = true;
                at_ = next;
                continue;
            }
            struct stat entry {};
            if (lstat(next.c_str(), &entry) != 0) {
                const int error = errno;
                if (error != ENOENT)
                    return fail(next + " cannot be looked up (" + strerror(error) + ")");
                if (othersWrite(st_))
                    return fail(next + " is missing in " + shown(at_) + ", which others can write");
                missing_ = true;
                at_ = next;
                continue;
            }
            if (!ownOrRoot(at_, next, entry))
                return fail(next + " is user " + std::to_string(entry.st_uid) + "'s", entry.st_uid);
            if (!S_ISLNK(entry.st_mode) && othersWrite(entry) && !sticky(entry))
                return fail(next + " can be written by others");
            if (!S_ISLNK(entry.st_mode)) {
                at_ = next;
                st_ = entry;
                continue;
            }
            if (++links_ > kMaxLinks)
                return fail(next + " is one link too many (" + strerror(ELOOP) + ")");
            char to[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), to, sizeof to);
            if (n < 0 || static_cast<size_t>(n) >= sizeof to)
                return fail(next + " is a link that does not read (" +
                            strerror(n < 0 ? errno : ENAMETOOLONG) + ")");
            if (!follow(std::string(to, static_cast<size_t>(n))))
                return false;
            // A link of the kernel's own (/proc/self/cwd) may lead elsewhere
            // than its text reads: the walk must have come where the kernel
            // goes.
            struct stat through {};
            const bool reached = stat(next.c_str(), &through) == 0;
            const bool same =
                missing_ ? !reached && (errno == ENOENT || errno == ENOTDIR)
                         : reached && through.st_dev == st_.st_dev && through.st_ino == st_.st_ino;
            if (!same)
                return fail(next + " leads elsewhere than it reads");
        }
        return true;
    }

    std::string at_;  // where the walk stands, without links; "" for the root
    struct stat st_ {};
    struct stat root_ {};
    bool missing_ = false;  // at_ is not there
    int links_ = 0;
    OthersControl control_;
};

}  // namespace

OthersControl othersControl(const std::string& path) {
    return Walk().run(path);
}

}  // namespace qb
