#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace qb {

// An exclusive flock(2) on a lock file, held until the object goes. The lock
// file is made for the user alone and is never reached through a link.
class FileLock {
  public:
    // Waits up to timeoutMs for a lock that another process holds. On failure
    // the lock is not held and error says why.
    bool acquire(const std::string& path, int timeoutMs, std::string& error);
    bool held() const { return static_cast<bool>(fd_); }

  private:
    UniqueFd fd_;
};

}  // namespace qb
