#pragma once

#include <string>

namespace qb {

// The folder that holds path: "." for a bare name, "/" for one at the root.
std::string folderOf(const std::string& path);
// The last name of path.
std::string nameOf(const std::string& path);

// Makes the folder and its missing parents, each for the user alone. False,
// with errno set (ENOTDIR where something else stands in the way), when it is
// not a folder afterwards.
bool makeFolders(const std::string& path);

}  // namespace qb
