/*
 * Keeps one process-wide IdentityChooser behind a mutex; setIdentityChooser replaces it and
 * identityChooser returns a copy made under the lock.
 */
#include "certificates/IdentityChooser.h"

#include <mutex>

namespace qb {
namespace {

std::mutex& chooserMutex() {
    static std::mutex m;
    return m;
}

IdentityChooser& currentChooser() {
    // Allocated once and never deleted, so it outlives static destruction.
    static IdentityChooser* chooser = new IdentityChooser;
    return *chooser;
}

}  // namespace

void setIdentityChooser(IdentityChooser chooser) {
    std::lock_guard<std::mutex> lock(chooserMutex());
    currentChooser() = std::move(chooser);
}

IdentityChooser identityChooser() {
    std::lock_guard<std::mutex> lock(chooserMutex());
    return currentChooser();
}

}  // namespace qb
