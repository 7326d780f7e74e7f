#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qb {

FileLock::~FileLock() {
    if (locked_ >= 0)
        flock(locked_, LOCK_UN);
}

bool FileLock::acquire(const std::string& path, int timeoutMs, std::string& error) {
    // Non-blocking, so a FIFO planted under the name cannot stall the open.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        error = std::string(strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (!acquire(fd.get(), timeoutMs, error))
        return false;
    own_ = std::move(fd);
    return true;
}

bool FileLock::acquire(int fd, int timeoutMs, std::string& error) {
    busy_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            busy_ = true;
            error = "held by another process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    locked_ = fd;
    return true;
}

}  // namespace qb
