/*
 * Holds a replaceable text lookup behind a mutex; without one, each key is returned as its own
 * text.
 */
#include "platform/StringTable.h"

#include <mutex>

namespace qb {

namespace {
std::mutex gMutex;
StringLookup gLookup;
}  // namespace

void setStringLookup(StringLookup lookup) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLookup = std::move(lookup);
}

std::string localizedString(const std::string& table, const std::string& key) {
    StringLookup lookup;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Copied out so the lookup runs unlocked and may itself call setStringLookup.
        lookup = gLookup;
    }
    return lookup ? lookup(table, key) : key;
}

}  // namespace qb
