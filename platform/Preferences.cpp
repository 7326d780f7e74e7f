/*
 * Keeps the process-wide preferences store behind one mutex; callers get a shared pointer, so a
 * store replaced meanwhile stays alive for whoever still holds it.
 */
#include "platform/Preferences.h"

#include <mutex>

#include "platform/MemoryPreferences.h"

namespace qb {

namespace {
std::mutex gMutex;
// Built on first call, which always happens under gMutex.
std::shared_ptr<Preferences>& current() {
    static std::shared_ptr<Preferences> prefs = std::make_shared<MemoryPreferences>();
    return prefs;
}
}  // namespace

std::shared_ptr<Preferences> preferences() {
    std::lock_guard<std::mutex> lock(gMutex);
    return current();
}

void setPreferences(std::shared_ptr<Preferences> prefs) {
    std::lock_guard<std::mutex> lock(gMutex);
    // A null store restores a fresh, empty in-memory one rather than leaving none.
    current() = prefs ? std::move(prefs) : std::make_shared<MemoryPreferences>();
}

}  // namespace qb
