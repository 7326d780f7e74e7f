#pragma once

#include <string>

namespace qb {

// The folder that holds path: "." for a bare name, "/" for one at the root.
std::string folderOf(const std::string& path);

// Makes the folder and its missing parents, each for the user alone (run as
// root, each is given to the owner of the folder it is made in). False, with
// errno set (ENOTDIR where something else stands in the way), when it is not a
// folder afterwards.
bool makeFolders(const std::string& path);

}  // namespace qb
