#include "platform/Json.h"

#include <openssl/crypto.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "platform/Utf8.h"

namespace qb {

namespace {

// Hands the reader's events to the document and ends the reading once
// containers nest deeper than kJsonMaxDepth.
class DepthLimit {
  public:
    explicit DepthLimit(JsonDocument& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned i) { return doc_.Uint(i); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t i) { return doc_.Uint64(i); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return doc_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return doc_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return doc_.Key(text, length, copy);
    }
    bool StartObject() { return enter() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return doc_.EndObject(members);
    }
    bool StartArray() { return enter() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return doc_.EndArray(elements);
    }

    bool tooDeep() const { return tooDeep_; }

  private:
    bool enter() {
        if (depth_ == kJsonMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    JsonDocument& doc_;
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// Reads the one value of text into doc: iteratively, within the nesting
// bound, and with nothing but white space after it. RapidJSON takes a NUL
// byte for the end of the text; stopping after the value and then checking
// what is left makes the whole text count, so that "{...}\0anything" is no
// JSON text. Answers why it failed, or nothing.
template <unsigned flags>
std::optional<std::string> readJson(std::string_view text, JsonDocument& doc) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    DepthLimit limit(doc);
    rapidjson::ParseResult result;
    auto read = [&](JsonDocument&) {
        constexpr unsigned kFlags =
            rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag | flags;
        // Its stack holds each text while it is read.
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator> reader;
        result = reader.Parse<kFlags>(stream, limit);
        return !result.IsError();
    };
    doc.Populate(read);
    const std::string at = " (at offset " + std::to_string(result.Offset()) + ")";
    if (limit.tooDeep())
        return "The text nests deeper than " + std::to_string(kJsonMaxDepth) + " levels" + at;
    if (result.IsError())
        return rapidjson::GetParseError_En(result.Code()) + at;
    if (size_t end = text.find_first_not_of(" \t\n\r", stream.Tell());
        end != std::string_view::npos)
        return "There is more after the JSON value (at offset " + std::to_string(end) + ")";
    return std::nullopt;
}

bool isUtf8(const JsonValue& text) {
    return isValidUtf8(std::string_view(text.GetString(), text.GetStringLength()));
}

// The writer's output: a text that wipes each buffer it outgrows, so that a
// body carrying a secret leaves no copy in freed memory.
class WipingOutput {
  public:
    using Ch = char;
    explicit WipingOutput(std::string& text) : text_(text) {}

    void Put(char c) {
        if (text_.size() == text_.capacity()) {
            std::string larger;
            larger.reserve(2 * text_.capacity() + 256);
            larger.assign(text_);
            text_.swap(larger);
            OPENSSL_cleanse(larger.data(), larger.size());
        }
        text_.push_back(c);
    }
    void Flush() {}

  private:
    std::string& text_;
};

}  // namespace

std::shared_ptr<JsonDocument> parseJson(std::string_view text, JsonError* error) {
    auto doc = std::make_shared<JsonDocument>();
    std::optional<std::string> detail = readJson<rapidjson::kParseValidateEncodingFlag>(text, *doc);
    if (!detail && !doc->IsObject() && !doc->IsArray())
        detail = "The top level is neither an object nor an array.";
    if (!detail)
        return doc;
    if (error)
        *error = JsonError{"The data is not valid JSON.", *detail};
    return nullptr;
}

bool parseJsonUnchecked(std::string_view text, JsonDocument& doc) {
    return !readJson<rapidjson::kParseDefaultFlags>(text, doc);
}

const JsonValue* jsonMember(const JsonValue& value, const char* name) {
    if (!value.IsObject())
        return nullptr;
    auto it = value.FindMember(name);
    return it == value.MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string> jsonText(const JsonValue& value, const char* name) {
    const JsonValue* member = jsonMember(value, name);
    if (!member || !member->IsString())
        return std::nullopt;
    return std::string(member->GetString(), member->GetStringLength());
}

JsonValue jsonString(std::string_view text, JsonAllocator& allocator) {
    return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

bool jsonDepthWithinLimit(const JsonValue& value) {
    return visitJson(value, [](const JsonValue&) { return true; });
}

bool copyJson(const JsonValue& value, JsonDocument& doc) {
    // Copying recurses by level.
    if (!jsonDepthWithinLimit(value))
        return false;
    auto copy = [&value](JsonDocument& handler) { return value.Accept(handler); };
    doc.Populate(copy);
    return true;
}

std::optional<std::string> writeJson(const JsonValue& value) {
    // Every text is checked here, names too: RapidJSON's own check of the
    // encoding reads past the end of a string whose last character is cut
    // short.
    const bool writable = visitJson(value, [](const JsonValue& v) {
        if (v.IsString())
            return isUtf8(v);
        if (v.IsObject()) {
            for (rapidjson::SizeType i = 0; i < v.MemberCount(); ++i) {
                if (!isUtf8(v.MemberBegin()[i].name))
                    return false;
            }
        }
        return true;
    });
    if (!writable)
        return std::nullopt;
    std::optional<std::string> text(std::in_place);
    WipingOutput out(*text);
    rapidjson::Writer<WipingOutput> writer(out);
    if (!value.Accept(writer) || !writer.IsComplete()) {
        OPENSSL_cleanse(text->data(), text->size());
        return std::nullopt;
    }
    return text;
}

}  // namespace qb
