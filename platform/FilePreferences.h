#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/FileLock.h"
#include "platform/MemoryPreferences.h"
#include "platform/UniqueFd.h"

namespace qb {

// Preferences kept in a JSON object in one file, readable by the user only,
// which several clients of the user may share. A change stores its own keys:
// under a lock (the file path.lock beside it) it reads the file as it is now,
// applies the change, writes the result to a temporary file of a unique name
// and renames that over the file; the values in effect become what was
// written. Temporary files found under the lock are leftovers of writes that
// were killed, and are removed. What stands at the lock file's path and cannot
// serve as a lock file of the user's own is moved aside, and a fresh one made.
//
// A file that does not read, or anything else at the path, is moved aside
// (never over an earlier one), so a hand edit gone wrong is not lost, and the
// preferences start empty; one that cannot be moved aside is left as it is and
// nothing is written. A file that is a link is written through, its target
// replaced and the link kept, only where the target is a regular file that
// reads or is not there yet: only what is in the client's own folder is ever
// renamed, so a link to anything else (a folder, a FIFO, a file of other text)
// is moved aside itself and a file made in its place. Reads are served from
// the values in effect, which follow the file at each change.
class FilePreferences : public MemoryPreferences {
  public:
    // beforeSetAside runs just before a file that did not read is moved aside
    // at start-up (tests race another launch there).
    explicit FilePreferences(std::string path, std::function<void()> beforeSetAside = {});

    // $XDG_CONFIG_HOME/Quillbarrow/preferences.json, or under ~/.config.
    static std::string defaultPath();

    const std::string& path() const { return path_; }
    // False when the last write failed.
    bool saved() const;

    // Logs what happened before the log was open (a file that did not read,
    // a write that failed), which went only to the standard error then,
    // unless the log stays there (intoFile false); from now on nothing more
    // is kept for it.
    void logEarlierLines(bool intoFile = true);

  protected:
    bool store(const Change& change, Values& values) override;

  private:
    // Takes the lock of the settings against other clients; false, reported,
    // when it cannot be had. file holds the lock file open while it is held.
    bool lockSettings(FileLock& lock, UniqueFd& file);
    // Moves the entry at the path aside (a link itself) when what it leads to,
    // target, did not read, at start-up or at a write; false when it is still
    // there.
    bool setAside(const std::string& target, const std::string& why, bool atStart);
    void report(const std::string& line);

    std::string path_;
    bool saved_ = true;
    bool logOpen_ = false;
    std::vector<std::string> earlyLines_;
    std::set<std::string> said_;
};

}  // namespace qb
