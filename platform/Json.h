#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "platform/WipingAllocator.h"

namespace qb {

// Every JSON value of the client, parsed or built: its pool, and the stacks
// that parse it, wipe their memory before freeing it, so that a reply or a
// request that carried a secret leaves no copy once dropped. A short text
// lives inside its value, which is in the pool or on the stacks too.
using JsonAllocator = rapidjson::MemoryPoolAllocator<WipingAllocator>;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, WipingAllocator>;

// How deep JSON may nest: containers inside containers, the outermost one
// counting 1. No text of the services nests more than a few levels; the bound
// keeps every copy and walk of a parsed value, which recurse by level, far
// from the end of a thread's stack.
inline constexpr unsigned kJsonMaxDepth = 64;

// Why a text did not parse: a short description for the alert, and the
// parser's own words with the offset.
struct JsonError {
    std::string description;
    std::string detail;
};

// Parses a reply the way the system reads every JSON text: UTF-8 validated,
// iteratively, nested at most kJsonMaxDepth deep, and only an object or an
// array at the top. On failure the error is filled and nothing is returned.
std::shared_ptr<JsonDocument> parseJson(std::string_view text, JsonError* error = nullptr);

// The same reading into doc for texts that are taken as they stand: any value
// at the top and no UTF-8 check (the native core's filters). False on a syntax
// error, anything but white space after the value, or deeper nesting.
bool parseJsonUnchecked(std::string_view text, JsonDocument& doc);

// The member of an object; null when value is no object or has no such member.
const JsonValue* jsonMember(const JsonValue& value, const char* name);
// A member that is a string, as text; nothing when it is missing or of another
// type.
std::optional<std::string> jsonText(const JsonValue& value, const char* name);
// A string value holding a copy of text.
JsonValue jsonString(std::string_view text, JsonAllocator& allocator);

// Writes a value compactly. Nothing when a text in it (a member name or a
// string) is not valid UTF-8, a number is not finite, or it nests deeper than
// kJsonMaxDepth. The writer's working buffers are wiped before they are freed,
// so the returned text is the only copy it leaves: a caller whose value holds
// a secret wipes that text once it is sent.
std::optional<std::string> writeJson(const JsonValue& value);

// Calls visit on value and on every value inside it, each container before
// what it holds, without recursion; visit may change a value before its
// contents are visited. False, having stopped, when visit answers false or a
// container lies deeper than kJsonMaxDepth (it is then not visited).
template <typename Root, typename Visit>
bool visitJson(Root& root, Visit&& visit) {
    // A document is walked as the value it is.
    using Value = std::conditional_t<std::is_const_v<Root>, const JsonValue, JsonValue>;
    std::vector<std::pair<Value*, unsigned>> pending{{&root, 1u}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if ((value->IsObject() || value->IsArray()) && depth > kJsonMaxDepth)
            return false;
        if (!visit(*value))
            return false;
        if (value->IsObject()) {
            // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
            for (rapidjson::SizeType i = 0; i < value->MemberCount(); ++i)
                pending.emplace_back(&value->MemberBegin()[i].value, depth + 1);
        } else if (value->IsArray()) {
            for (auto* element = value->Begin(); element != value->End(); ++element)
                pending.emplace_back(element, depth + 1);
        }
    }
    return true;
}

// Whether value nests no deeper than kJsonMaxDepth, so that copying it
// (which recurses by level) is safe.
bool jsonDepthWithinLimit(const JsonValue& value);

// Makes doc a deep copy of value; false, leaving doc as it was, when value
// nests deeper than kJsonMaxDepth. RapidJSON's own CopyFrom builds the copy
// through a stack that is freed without being wiped: copies go through here.
bool copyJson(const JsonValue& value, JsonDocument& doc);

}  // namespace qb
