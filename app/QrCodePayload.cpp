/*
 * Builds the "esign:" URL text from a session's URL, identifier and mode. The three values go into
 * a JSON object, the written JSON must be pure ASCII, and its bytes are then percent-encoded for a
 * URL fragment.
 */
#include "app/QrCodePayload.h"

#include <cstring>

#include "platform/Json.h"

namespace qb {

namespace {

bool fragmentCharacter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the string's terminating zero, so a zero byte is ruled out first and
    // gets encoded.
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

}  // namespace

std::string percentEncodeFragment(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (fragmentCharacter(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high and low nibbles pick the two digits: '{' (0x7B) becomes "%7B" and a space
            // becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

QrCodePayload QrCodePayload::make(const std::string& sessionUrl, const std::string& sessionId,
                                  const std::string& mode) {
    QrCodePayload result;
    JsonDocument object(rapidjson::kObjectType);
    auto& a = object.GetAllocator();
    object.AddMember("sessionUrl", jsonString(sessionUrl, a), a);
    object.AddMember("sessionId", jsonString(sessionId, a), a);
    object.AddMember("mode", jsonString(mode, a), a);
    const std::optional<std::string> json = writeJson(object);
    if (!json) {
        result.failure = Failure::JsonNotWritten;
        return result;
    }
    for (unsigned char c : *json) {
        // Any byte from 0x80 up refuses the whole payload rather than being encoded.
        if (c >= 0x80) {
            result.failure = Failure::NotAscii;
            return result;
        }
    }
    result.text = "esign:" + percentEncodeFragment(*json);
    return result;
}

}  // namespace qb
