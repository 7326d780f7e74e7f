/*
 * Turns an "esign:" URL back into its payload text: it checks the scheme, percent-decodes the rest
 * byte by byte, and accepts the result only when it is valid UTF-8.
 */
#include "app/EsignUrl.h"

namespace qb {

namespace {

constexpr std::string_view kScheme = "esign:";

// Gives the value of one hexadecimal digit of either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> decodeEsignUrl(std::string_view url) {
    if (!url.starts_with(kScheme))
        return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    std::string out;
    out.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        // A "%" needs two more characters after it, so "esign:%4" ends inside an escape and the
        // whole URL is refused.
        if (i + 2 >= rest.size())
            return std::nullopt;
        int high = hexValue(rest[i + 1]);
        int low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

}  // namespace qb
