/*
 * Walks the bytes one sequence at a time. The lead byte fixes the length and the smallest allowed
 * code point. The continuation bytes build the value, which is then checked against that minimum,
 * U+10FFFF and the surrogate range.
 */
#include "platform/Utf8.h"

namespace qb {

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned min;
        unsigned cp;
        // Lead bytes 0xC0 and 0xC1 fall to the failing branch, as could 0xF5 and above.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Bytes E0 80 80 give 0, below 0x800, so they fail as overlong. ED A0 80 gives 0xD800, a
        // surrogate. F4 90 80 80 gives 0x110000, which is too high.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace qb
