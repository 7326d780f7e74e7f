#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace qb {

// Whether an error met in opening or reading an entry tells something of the
// entry itself (its type, its links, a permission that keeps us out), so that
// moving it aside may mend it. One that says nothing of it (an interrupted
// call, no descriptor or memory left, a failing disk or network) leaves the
// entry as it is; an interrupted call is made again (TEMP_FAILURE_RETRY).
bool errorShowsEntry(int error);

// An entry in the folder dirFd is this user's own when it shows the user's
// uid, or, where the file system shows what the client makes there under
// another owner (a network home whose id mapping fails), the owner that an
// entry the client makes there just now shows. Never because it shows its
// folder's owner: in a folder that others may write, that is someone else.
bool ownedHere(int dirFd, const struct stat& entry);
// The same for an entry of the folder at path.
bool ownedIn(const std::string& folder, const struct stat& entry);

// prefix followed by 12 random lowercase hex digits: a name no one else uses;
// empty when no random bytes could be had.
std::string randomName(const std::string& prefix);
constexpr size_t kRandomNameDigits = 12;

// Opens a folder, and files in it, only as this user's own: never through a
// link, never another user's, and without waiting on a FIFO. Whatever else
// stands at the name is moved aside as it is (the entry itself, never what a
// link leads to) to name.moved-aside-<date>-<time>, and a fresh one is made;
// what this opener has just made is never moved aside. Each thing moved aside,
// and each reason there is nothing to use, becomes a line in notes; a line that
// ends with no entry opened ends with `fallback` ("logging to standard error").
class OwnEntryOpener {
  public:
    OwnEntryOpener(const std::string& folder, std::string fallback,
                   std::vector<std::string>& notes);

    // The folder (0700), made where it is missing and narrowed to the user
    // alone; kind names it in the notes ("log folder").
    UniqueFd openFolder(const std::string& kind);
    // The regular file `name` in the folder dir, with no other hard link,
    // opened with access (O_RDWR, O_WRONLY | O_APPEND), made (0600) where it
    // is missing and narrowed to the user alone; kind names it in the notes
    // ("log file").
    UniqueFd openFile(int dir, const std::string& name, int access, const std::string& kind);

  private:
    // Moves the entry name of the folder dir (at dirPath) aside.
    bool setAside(int dir, const std::string& dirPath, const std::string& name,
                  const std::string& what, const std::string& kind, const char* wanted);
    // Notes why there is no entry of this kind at path (error), and returns
    // none.
    UniqueFd fail(const std::string& kind, const std::string& path, int error);

    const std::string& folder_;
    std::string fallback_;
    std::vector<std::string>& notes_;
};

}  // namespace qb
