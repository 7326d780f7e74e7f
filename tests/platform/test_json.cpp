// The one JSON reader and writer: how deep a text may nest, which texts the
// writer refuses, and what the writer leaves in freed memory.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstring>

#include "platform/Json.h"
#include "tests/fixtures/DeepJson.h"
#include "tests/fixtures/MemoryScan.h"

using namespace qb;
using qb::test::copiesInMemory;
using qb::test::deepJson;

namespace {

// Containers nested depth deep inside a larger text: an object whose member
// holds an array that holds the rest, arrays and objects taking turns.
std::string mixed(size_t depth) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        open += i % 2 ? "[1," : "{\"k\":true,\"v\":";
        close.insert(0, i % 2 ? "]" : "}");
    }
    return open + "null" + close;
}

}  // namespace

TEST(Json, NestingUpToTheLimitReadsAndDeeperIsAParseError) {
    ASSERT_EQ(kJsonMaxDepth, 64u);
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    std::vector<Case> cases;
    for (size_t depth :
         {size_t(1), size_t(63), size_t(64), size_t(65), size_t(100), size_t(50000)}) {
        const bool reads = depth <= 64;
        const std::string d = std::to_string(depth);
        cases.push_back({"arrays " + d, deepJson(depth, false), reads});
        cases.push_back({"objects " + d, deepJson(depth, true), reads});
        cases.push_back({"mixed " + d, mixed(depth), reads});
    }
    // Siblings do not add up: only the deepest path counts.
    cases.push_back({"two branches of 64",
                     "{\"a\":" + deepJson(63, false) + ",\"b\":" + deepJson(63, true) + "}", true});
    cases.push_back({"65 under a wide array", "[1,2,3," + deepJson(64, true) + "]", false});
    cases.push_back({"left open at 50000", std::string(50000, '['), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonError error;
        auto doc = parseJson(c.text, &error);
        EXPECT_EQ(doc != nullptr, c.reads);
        JsonDocument unchecked;
        EXPECT_EQ(parseJsonUnchecked(c.text, unchecked), c.reads);
        if (c.reads) {
            ASSERT_TRUE(doc);
            EXPECT_TRUE(jsonDepthWithinLimit(*doc));
            // What was read is written back as it stands.
            EXPECT_EQ(writeJson(*doc), c.text);
        } else if (c.name.rfind("left open", 0) != 0) {
            EXPECT_EQ(error.description, "The data is not valid JSON.");
            EXPECT_NE(error.detail.find("nests deeper than 64 levels"), std::string::npos)
                << error.detail;
        }
    }
}

// The reading without the UTF-8 check takes what it stands for, within the
// same bound.
TEST(Json, UncheckedReadingTakesAnyValueAndAnyBytes) {
    for (const char* text : {"5", "\"x\xff\"", " [\"\xc3\"] \n", "{\"\xe2\x82\":1}"}) {
        JsonDocument doc;
        EXPECT_TRUE(parseJsonUnchecked(text, doc)) << text;
        EXPECT_FALSE(parseJson(text)) << text;
    }
    for (const char* text : {"", "[] x", "[1,]", "{\"a\":"}) {
        JsonDocument doc;
        EXPECT_FALSE(parseJsonUnchecked(text, doc)) << text;
    }
}

// A value built in memory may nest deeper than any text we read: the walk,
// the depth check and the writer stop at the bound instead of recursing on.
TEST(Json, ValuesDeeperThanTheLimitAreNotWrittenOrWalkedPast) {
    for (size_t depth : {size_t(64), size_t(65), size_t(100000)}) {
        SCOPED_TRACE(depth);
        JsonDocument doc(rapidjson::kArrayType);
        auto& a = doc.GetAllocator();
        JsonValue* inner = &doc;
        for (size_t i = 1; i < depth; ++i) {
            inner->PushBack(JsonValue(rapidjson::kArrayType), a);
            inner = &(*inner)[0];
        }
        size_t visited = 0;
        EXPECT_EQ(visitJson(doc,
                            [&](const JsonValue&) {
                                ++visited;
                                return true;
                            }),
                  depth <= 64);
        EXPECT_EQ(visited, std::min<size_t>(depth, 64));
        EXPECT_EQ(jsonDepthWithinLimit(doc), depth <= 64);
        EXPECT_EQ(writeJson(doc).has_value(), depth <= 64);
    }
}

// Text that is no UTF-8 is refused before the writer sees it: RapidJSON's own
// check reads past the end of a string whose last character is cut short.
// The strings stand in memory of their own (referred to, not copied), so a
// read past their end is seen by AddressSanitizer.
TEST(Json, TextThatIsNoUtf8IsNotWritten) {
    const std::string refused[] = {
        "abc\xE2\x82",
        std::string(16, 'a') + "\xE2",  // 17 bytes: the character lacks two bytes
        std::string(20, 'b') + "\xF0\x9F\x98",
        std::string(30, 'c') + "\xF4",
        "\xC3",
        "a\xFF"
        "b",
        "\xED\xA0\x80",  // a surrogate
        "\xC0\xAF",      // an overlong form
    };
    for (const std::string& bad : refused) {
        SCOPED_TRACE(testing::PrintToString(bad));
        // Each text on the heap, alone, with nothing after its last byte.
        const std::unique_ptr<char[]> own(new char[bad.size()]);
        std::memcpy(own.get(), bad.data(), bad.size());
        auto text = [&] { return JsonValue(rapidjson::StringRef(own.get(), bad.size())); };
        EXPECT_FALSE(writeJson(text()));

        JsonDocument value(rapidjson::kObjectType);
        JsonValue member = text();
        value.AddMember("k", member, value.GetAllocator());
        EXPECT_FALSE(writeJson(value)) << "as a member's value";

        JsonDocument name(rapidjson::kObjectType);
        JsonValue key = text();
        JsonValue one(1);
        name.AddMember(key, one, name.GetAllocator());
        EXPECT_FALSE(writeJson(name)) << "as a member's name";

        JsonDocument inside;
        ASSERT_TRUE(inside.Parse(R"([{"a":[1,{"b":"ok"}]}])").IsArray());
        JsonValue deep = text();
        inside[0]["a"][1].AddMember("c", deep, inside.GetAllocator());
        EXPECT_FALSE(writeJson(inside)) << "deep inside";
    }
    const std::string kept[] = {"", "abc\xE2\x82\xAC", std::string(16, 'a') + "\xF0\x9F\x98\x80",
                                std::string("nul\0inside", 10)};
    for (const std::string& good : kept) {
        const JsonValue text(rapidjson::StringRef(good.data(), good.size()));
        EXPECT_TRUE(writeJson(text)) << testing::PrintToString(good);
    }
    EXPECT_EQ(writeJson(JsonValue(rapidjson::StringRef("\xE2\x82\xAC\n"))), "\"\xE2\x82\xAC\\n\"");
}

// A body that carries a secret leaves no copy of it in memory the writer
// freed: its working buffer is wiped as it grows and when it goes.
TEST(Json, WriterLeavesNoCopyOfASecretInFreedMemory) {
    const std::string masked = qb::test::maskedRandomText(24);

    JsonDocument body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("padding", jsonString(std::string(100, 'p'), a), a);
    {
        std::string secret = qb::test::unmasked(masked);
        body.AddMember("otp", jsonString(secret, a), a);
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    // Enough after it that the buffer grows several times.
    body.AddMember("more", jsonString(std::string(20000, 'm'), a), a);
    ASSERT_EQ(copiesInMemory(masked), 1u) << "the body's own";

    std::optional<std::string> text = writeJson(body);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 100 + 24 + 20000 + 33u);
    EXPECT_EQ(copiesInMemory(masked), 2u) << "the body's and the text's";
    OPENSSL_cleanse(text->data(), text->size());
    text.reset();
    JsonValue& otp = body["otp"];
    OPENSSL_cleanse(const_cast<char*>(otp.GetString()), otp.GetStringLength());
    EXPECT_EQ(copiesInMemory(masked), 0u);
}

// A reply that carries a token leaves no copy of it once its text is wiped
// and its document dropped, whichever way it was read or copied: the reader's
// and the document's working stacks and the document's pool are wiped before
// they are freed. Short tokens live inside the value itself (and pass through
// both stacks), long ones in the pool. The members after the token make the
// stacks grow while it is on them.
TEST(Json, ParsedTextLeavesNoCopyOfASecretInFreedMemory) {
    std::string after = R"(","more":")" + std::string(5000, 'm') + R"(","list":[)";
    for (int i = 0; i < 2000; ++i)
        after += std::to_string(i) + ",";
    after += "0]}";
    using Read = std::function<std::shared_ptr<const JsonDocument>(const std::string&)>;
    const std::vector<std::pair<const char*, Read>> readers = {
        {"parseJson", [](const std::string& text) { return parseJson(text); }},
        {"unchecked",
         [](const std::string& text) {
             auto doc = std::make_shared<JsonDocument>();
             return parseJsonUnchecked(text, *doc) ? doc : nullptr;
         }},
        {"the document's own parsing",
         [](const std::string& text) {
             auto doc = std::make_shared<JsonDocument>();
             doc->Parse(text.c_str(), text.size());
             return doc->HasParseError() ? nullptr : doc;
         }},
        {"a copy",
         [](const std::string& text) {
             auto parsed = parseJson(text);
             auto copy = std::make_shared<JsonDocument>();
             return copyJson(*parsed, *copy) ? copy : nullptr;
         }},
    };
    // The first call of a library function binds it, and the dynamic linker
    // then saves the vector registers, which may hold a short token, on the
    // stack: a first round binds them, as the client's earlier replies have.
    for (const auto& reader : readers)
        reader.second(R"({"status":"OK","JWT":"first)" + after);
    for (size_t length : {size_t(8), size_t(13), size_t(21), size_t(64)}) {
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(length) + " bytes");
            const std::string masked = qb::test::maskedRandomText(length);
            std::string text = qb::test::unmasked(masked, R"({"status":"OK","JWT":")", after);
            ASSERT_EQ(copiesInMemory(masked), 1u) << "the text's own";
            auto doc = read(text);
            ASSERT_TRUE(doc);
            const JsonValue& token = (*doc)["JWT"];
            ASSERT_EQ(token.GetStringLength(), length);
            EXPECT_EQ(copiesInMemory(masked), 2u) << "the text's and the document's";
            OPENSSL_cleanse(text.data(), text.size());
            doc.reset();
            EXPECT_EQ(copiesInMemory(masked), 0u);
        }
    }
}
