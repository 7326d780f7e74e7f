#include "app/QrCodePayload.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

namespace qb {

namespace {

bool fragmentCharacter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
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
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

QrCodePayload QrCodePayload::make(const std::string& sessionUrl, const std::string& sessionId,
                                  const std::string& mode) {
    QrCodePayload result;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
        writer(buffer);
    auto member = [&writer](const char* key, const std::string& value) {
        return writer.Key(key) &&
               writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    bool written = writer.StartObject() && member("sessionUrl", sessionUrl) &&
                   member("sessionId", sessionId) && member("mode", mode) && writer.EndObject();
    if (!written) {
        result.failure = Failure::JsonNotWritten;
        return result;
    }
    std::string_view json(buffer.GetString(), buffer.GetSize());
    for (unsigned char c : json) {
        if (c >= 0x80) {
            result.failure = Failure::NotAscii;
            return result;
        }
    }
    result.text = "esign:" + percentEncodeFragment(json);
    return result;
}

}  // namespace qb
