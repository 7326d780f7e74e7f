#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The text with every occurrence of each non-empty secret replaced by
// "********".
std::string arksMaskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace qb
