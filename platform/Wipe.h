#pragma once

#include <string>

namespace qb {

// Overwrites every byte of text's buffer, its whole capacity, with zeros and
// leaves text empty: a longer text may have been stored there before.
void wipeText(std::string& text);

}  // namespace qb
