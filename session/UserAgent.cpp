/*
 * Builds the User-Agent text from the version and build-number macros, each "0" when the build
 * leaves it undefined.
 */
#include "session/UserAgent.h"

#ifndef QB_VERSION
#define QB_VERSION "0"
#endif
#ifndef QB_BUILD_NUMBER
#define QB_BUILD_NUMBER "0"
#endif

namespace qb {

std::string userAgent() {
    return std::string("Quillbarrow ") + QB_VERSION + "." + QB_BUILD_NUMBER + " (Linux)";
}

}  // namespace qb
