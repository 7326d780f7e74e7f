#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qb {

// What on a path someone other than the user and root could change or
// re-point between a check and an act, or what keeps that from being known.
struct OthersControl {
    std::string what;           // empty: only the user and root can
    std::optional<uid_t> user;  // the other user it names, where there is one

    explicit operator bool() const { return !what.empty(); }
};

// Walks path from the root, links followed as the kernel follows them, each
// entry checked itself: every entry must be the user's own (by his uid, or
// where the file system maps owners, by what an entry made there shows) or
// root's; no entry may be written by others, save a sticky folder, whose own
// entry must then be there already, since others could make it. A missing
// entry is fine in a folder only the user or root may write: what is made
// there is theirs. A step that cannot be checked (a link that does not read,
// a lookup that fails, a link that the kernel follows elsewhere than it reads)
// counts as others' control. Run as root, only root's entries are its own.
OthersControl othersControl(const std::string& path);

}  // namespace qb
