#include "platform/Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qb {

std::shared_ptr<rapidjson::Document> parseJson(std::string_view text, JsonError* error) {
    auto doc = std::make_shared<rapidjson::Document>();
    doc->Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(),
                                                                                       text.size());
    std::string detail;
    if (doc->HasParseError()) {
        detail = std::string(rapidjson::GetParseError_En(doc->GetParseError())) + " (at offset " +
                 std::to_string(doc->GetErrorOffset()) + ")";
    } else if (!doc->IsObject() && !doc->IsArray()) {
        detail = "The top level is neither an object nor an array.";
    } else {
        return doc;
    }
    if (error)
        *error = JsonError{"The data is not valid JSON.", detail};
    return nullptr;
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
