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

// An entry is this user's own when it shows the owner of the folder that holds
// it, which the client or the user made: a file system that maps owners
// (a network home whose id mapping fails) shows what the client makes there
// under that folder's owner too, while another user's or root's entry still
// shows itself.
bool ownedLikeFolder(const struct stat& entry, const struct stat& folder);

// Run as root (a launch with another user's HOME), hands the entry name in
// dirFd (or dirFd itself, for an empty name) that this process has just made
// to the owner of the folder it is made in, so that the home's owner keeps the
// use of it; elsewhere that owner is already ours. False, with errno set, when
// it cannot.
bool giveToFolderOwner(int dirFd, const char* name, const struct stat& folder);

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
    bool setAside(int dir, const std::string& name, const std::string& path,
                  const std::string& what, const std::string& kind, const char* wanted);
    // Notes why there is no entry of this kind at path (error), and returns
    // none.
    UniqueFd fail(const std::string& kind, const std::string& path, int error);

    const std::string& folder_;
    std::string fallback_;
    std::vector<std::string>& notes_;
};

}  // namespace qb
