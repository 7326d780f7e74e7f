#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileLock.h"
#include "platform/MakeFolders.h"
#include "platform/OwnEntry.h"

namespace qb {

namespace {

constexpr int kLockWaitMs = 5000;

}  // namespace

LogFile LogFile::open(const std::string& folder, const std::string& name, long long sizeLimit) {
    LogFile log;
    const std::string parent = folderOf(folder);
    if (!makeFolders(parent)) {
        log.notes_.push_back(parent + ": " + strerror(errno));
        return log;
    }
    OwnEntryOpener opener(folder, "logging to standard error", log.notes_);
    UniqueFd dir = opener.openFolder("log folder");
    if (!dir)
        return log;
    // One launch at a time moves things aside and starts the file afresh, so
    // that none moves aside or empties what another has just begun. The holder
    // does only a few calls; one that does not let go within the bound is not
    // waited for, and a file system without locks has nothing to wait for.
    FileLock lock;
    std::string lockError;
    lock.acquire(dir.get(), kLockWaitMs, lockError);
    UniqueFd fd = opener.openFile(dir.get(), name, O_WRONLY | O_APPEND, "log file");
    if (!fd)
        return log;
    // While another launch holds the lock, a large file is appended to this
    // once rather than emptied under that launch's first lines.
    struct stat st {};
    if (!lock.busy() && fstat(fd.get(), &st) == 0 && st.st_size > sizeLimit &&
        ftruncate(fd.get(), 0) != 0)
        log.notes_.push_back(folder + "/" + name + ": " + strerror(errno));
    log.fd_ = std::move(fd);
    return log;
}

}  // namespace qb
