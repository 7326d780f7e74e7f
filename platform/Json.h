#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace qb {

// Why a text did not parse: a short description for the alert, and the
// parser's own words with the offset.
struct JsonError {
    std::string description;
    std::string detail;
};

// Parses a reply the way the system reads every JSON text: UTF-8 validated,
// iteratively (no recursion on deep nesting), and only an object or an array at
// the top. On failure the error is filled and nothing is returned.
std::shared_ptr<rapidjson::Document> parseJson(std::string_view text, JsonError* error = nullptr);

// The member of an object; null when value is no object or has no such member.
const rapidjson::Value* jsonMember(const rapidjson::Value& value, const char* name);
// A member that is a string, as text; nothing when it is missing or of another
// type.
std::optional<std::string> jsonText(const rapidjson::Value& value, const char* name);
// A string value holding a copy of text.
rapidjson::Value jsonString(std::string_view text, rapidjson::Document::AllocatorType& allocator);

// Writes a value compactly. Nothing when a text in it is not valid UTF-8 or a
// number is not finite.
std::optional<std::string> writeJson(const rapidjson::Value& value);

}  // namespace qb
