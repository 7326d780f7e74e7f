#pragma once

#include <functional>
#include <string>

namespace qb {

// Texts of the string tables ("Main" and the like), keyed by their English
// text. The application supplies the lookup; until then, and for a key that a
// table does not hold, the key itself is the text.
using StringLookup = std::function<std::string(const std::string& table, const std::string& key)>;

// Replaces the lookup; an empty function restores the key-as-text one.
void setStringLookup(StringLookup lookup);

std::string localizedString(const std::string& table, const std::string& key);

}  // namespace qb
