#pragma once

#include <string>

namespace qb {

// Renames the entry `name` in the folder `dirFd` (AT_FDCWD for a path) to
// name.<tag>-<local time>, with -2, -3, ... when that is taken; never replaces
// anything. A link is moved itself, never its target. Returns the new name (in
// the form `name` was given), or empty with the reason in `error`.
std::string moveAside(int dirFd, const std::string& name, const std::string& tag,
                      std::string& error);

}  // namespace qb
