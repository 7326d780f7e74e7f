#pragma once

namespace qb {

// The project's version and build number, compiled in.
const char* appVersion();
const char* appBuildNumber();

}  // namespace qb
