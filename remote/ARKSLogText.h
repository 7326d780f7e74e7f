#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Text from outside (a URL, a reply, a value read from one) as the ARKS
// provider writes it into the log: control characters and the backslash
// escaped, so it stays on one line and cannot forge another.
std::string arksLogText(std::string_view text);

// The text with every occurrence of each non-empty secret replaced by
// "********".
std::string arksMaskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace qb
