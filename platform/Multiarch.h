#pragma once

namespace qb {

// Debian's folder for the libraries of this machine's architecture, where
// OpenSC and its PKCS#11 spy live.
#if defined(__x86_64__)
#define QB_MULTIARCH_LIB "/usr/lib/x86_64-linux-gnu"
#elif defined(__aarch64__)
#define QB_MULTIARCH_LIB "/usr/lib/aarch64-linux-gnu"
#elif defined(__i386__)
#define QB_MULTIARCH_LIB "/usr/lib/i386-linux-gnu"
#else
#define QB_MULTIARCH_LIB "/usr/lib"
#endif

}  // namespace qb
