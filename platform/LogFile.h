#pragma once

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace qb {

// The log file as start-up opens it, before standard error is sent into it.
// The folder and the file are used only as a folder and a regular file of this
// user's own, reached without following a link: anything else at either path
// (a link, a FIFO, a file of another user, a file with other hard links) is
// moved aside, never written through, and a fresh one is made. The file is
// only ever appended to, so that clients running at once keep every line
// whole; a file over the size limit is started afresh once, under a lock on
// the folder, however many launches find it so at the same moment.
class LogFile {
  public:
    // Opens folder/name, making the folder (0700) and the file (0600) where
    // they are missing, and narrowing both to the user alone.
    static LogFile open(const std::string& folder, const std::string& name, long long sizeLimit);

    // The file opened for appending; empty when there is none, and the log
    // stays on standard error.
    UniqueFd& fd() { return fd_; }
    // Lines for the log once standard error goes where it will: what was moved
    // aside, or why there is no file.
    const std::vector<std::string>& notes() const { return notes_; }

  private:
    UniqueFd fd_;
    std::vector<std::string> notes_;
};

}  // namespace qb
