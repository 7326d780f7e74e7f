#pragma once

#include <string>

namespace qb {

// Run as root, names the first entry on path (links followed, each checked
// itself) that another user could change or re-point: one of another user's,
// or a folder that others may write into (a sticky folder's own entries
// aside). A launch with another user's HOME must change nothing there: any
// check made first could be undone before the act. Empty when only root can
// change what path leads to, or where it is to be made; always empty for any
// other user, who answers for his own folders.
std::string othersControl(const std::string& path);

}  // namespace qb
