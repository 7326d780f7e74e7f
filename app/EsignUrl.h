#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Utf8.h"

namespace qb {

// The JSON text that an "esign:" URL carries: the scheme exactly as written
// ("esign:", case-sensitive), then the rest percent-decoded. Nothing when the
// scheme differs, a "%" does not start a two-digit hexadecimal escape, or the
// decoded bytes are not valid UTF-8.
std::optional<std::string> decodeEsignUrl(std::string_view url);

}  // namespace qb
