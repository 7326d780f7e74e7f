#pragma once

#include <string>

namespace qb {

// An exclusive flock(2), held until the object goes. Waits are polled rather
// than blocking: a holder that is stopped must not stall this process for
// good.
class FileLock {
  public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Locks an open file or folder, which stays the caller's and must outlive
    // the lock. Waits up to timeoutMs for a lock that another process holds.
    // On failure the lock is not held and error says why.
    bool acquire(int fd, int timeoutMs, std::string& error);
    bool held() const { return locked_ >= 0; }
    // The last acquire failed because another process held the lock all the
    // while (not because the file system has no locks).
    bool busy() const { return busy_; }

  private:
    int locked_ = -1;
    bool busy_ = false;
};

}  // namespace qb
