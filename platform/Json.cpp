#include "platform/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qb {

std::shared_ptr<rapidjson::Document> parseJson(std::string_view text, JsonError* error) {
    auto doc = std::make_shared<rapidjson::Document>();
    // RapidJSON takes a NUL byte for the end of the text; stopping after the
    // value and then checking that only white space is left makes the whole
    // text count, so that "{...}\0anything" is no JSON text.
    rapidjson::MemoryStream stream(text.data(), text.size());
    doc->ParseStream<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                         rapidjson::kParseStopWhenDoneFlag,
                     rapidjson::UTF8<>>(stream);
    std::string detail;
    if (doc->HasParseError()) {
        detail = std::string(rapidjson::GetParseError_En(doc->GetParseError())) + " (at offset " +
                 std::to_string(doc->GetErrorOffset()) + ")";
    } else if (size_t end = text.find_first_not_of(" \t\n\r", stream.Tell());
               end != std::string_view::npos) {
        detail = "There is more after the JSON value (at offset " + std::to_string(end) + ")";
    } else if (!doc->IsObject() && !doc->IsArray()) {
        detail = "The top level is neither an object nor an array.";
    } else {
        return doc;
    }
    if (error)
        *error = JsonError{"The data is not valid JSON.", detail};
    return nullptr;
}

const rapidjson::Value* jsonMember(const rapidjson::Value& value, const char* name) {
    if (!value.IsObject())
        return nullptr;
    auto it = value.FindMember(name);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string> jsonText(const rapidjson::Value& value, const char* name) {
    const rapidjson::Value* member = jsonMember(value, name);
    if (!member || !member->IsString())
        return std::nullopt;
    return std::string(member->GetString(), member->GetStringLength());
}

rapidjson::Value jsonString(std::string_view text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

std::optional<std::string> writeJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
        writer(out);
    if (!value.Accept(writer) || !writer.IsComplete())
        return std::nullopt;
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace qb
