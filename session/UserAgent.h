#pragma once

#include <string>

namespace qb {

// The "User-Agent" text of every request: "Quillbarrow ", the version, ".",
// the build number, " (Linux)".
std::string userAgent();

}  // namespace qb
