#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qb {

bool FileLock::acquire(const std::string& path, int timeoutMs, std::string& error) {
    fd_.reset();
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
    // Polled rather than blocking: a holder that is stopped must not stall
    // this process for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "held by another process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fd_ = std::move(fd);
    return true;
}

}  // namespace qb
