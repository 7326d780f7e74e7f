#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Percent-encodes every byte outside what a URL fragment may hold as it is
// (RFC 3986: the unreserved characters, the sub-delimiters, ":", "@", "/" and
// "?") as "%" and two upper-case hexadecimal digits.
std::string percentEncodeFragment(std::string_view text);

// The "esign:" URL that hands a session to another device: "esign:" followed
// by the percent-encoded compact JSON object {"sessionUrl", "sessionId",
// "mode"}, the same payload that the URL entry reads.
struct QrCodePayload {
    enum class Failure {
        None,
        JsonNotWritten,  // a value is not valid UTF-8
        NotAscii,        // the JSON text holds a character outside ASCII
    };

    std::optional<std::string> text;
    Failure failure = Failure::None;

    static QrCodePayload make(const std::string& sessionUrl, const std::string& sessionId,
                              const std::string& mode);
};

}  // namespace qb
