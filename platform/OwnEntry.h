#pragma once

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace qb {

// Opens a folder, and files in it, only as this user's own: never through a
// link, never another user's, and without waiting on a FIFO. Whatever else
// stands at the name is moved aside as it is (the entry itself, never what a
// link leads to) to name.moved-aside-<date>-<time>, and a fresh one is made.
// Each thing moved aside, and each reason there is nothing to use, becomes a
// line in notes; a line that ends with no entry opened ends with `fallback`
// ("logging to standard error").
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

    const std::string& folder_;
    std::string fallback_;
    std::vector<std::string>& notes_;
};

}  // namespace qb
