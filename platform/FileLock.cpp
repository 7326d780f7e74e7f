/*
 * Takes an exclusive flock on a descriptor the caller keeps open, retrying a non-blocking attempt
 * every millisecond until a deadline, and unlocks it in the destructor; busy_ separates a timeout
 * from other failures.
 */
#include "platform/FileLock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qb {

FileLock::~FileLock() {
    if (locked_ >= 0)
        flock(locked_, LOCK_UN);
}

bool FileLock::acquire(int fd, int timeoutMs, std::string& error) {
    busy_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EINTR is retried like contention, so a signal never ends the wait early.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = strerror(errno);
            return false;
        }
        // With timeoutMs 0 the deadline is already reached, so one refused attempt reports busy.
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
