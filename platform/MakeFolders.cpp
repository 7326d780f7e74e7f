/*
 * Splits paths at the last slash and makes a folder with its missing parents, each new one with
 * mode 0700.
 */
#include "platform/MakeFolders.h"

#include <sys/stat.h>

#include <cerrno>

namespace qb {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    // With no slash, npos + 1 wraps to 0 and the whole path is returned; "a/" gives "".
    return path.substr(path.find_last_of('/') + 1);
}

bool makeFolders(const std::string& path) {
    if (path.empty())
        return true;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    const std::string parent = folderOf(path);
    // The recursion stops at "." or "/", which are taken to exist.
    if (parent != "." && parent != "/" && !makeFolders(parent))
        return false;
    // EEXIST covers a folder that another process made after the stat above.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace qb
