/*
 * Hands out the QB_VERSION and QB_BUILD_NUMBER strings defined at build time.
 */
#include "app/AppVersion.h"

namespace qb {

const char* appVersion() {
    return QB_VERSION;
}
const char* appBuildNumber() {
    return QB_BUILD_NUMBER;
}

}  // namespace qb
