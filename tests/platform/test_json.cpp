// The one JSON reader and writer: how deep a text may nest, which texts the
// writer refuses, and what the writer leaves in freed memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>
#include <random>

#include "platform/Json.h"
#include "tests/fixtures/DeepJson.h"

using namespace qb;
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
        rapidjson::Document unchecked;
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
        rapidjson::Document doc;
        EXPECT_TRUE(parseJsonUnchecked(text, doc)) << text;
        EXPECT_FALSE(parseJson(text)) << text;
    }
    for (const char* text : {"", "[] x", "[1,]", "{\"a\":"}) {
        rapidjson::Document doc;
        EXPECT_FALSE(parseJsonUnchecked(text, doc)) << text;
    }
}

// A value built in memory may nest deeper than any text we read: the walk,
// the depth check and the writer stop at the bound instead of recursing on.
TEST(Json, ValuesDeeperThanTheLimitAreNotWrittenOrWalkedPast) {
    for (size_t depth : {size_t(64), size_t(65), size_t(100000)}) {
        SCOPED_TRACE(depth);
        rapidjson::Document doc(rapidjson::kArrayType);
        auto& a = doc.GetAllocator();
        rapidjson::Value* inner = &doc;
        for (size_t i = 1; i < depth; ++i) {
            inner->PushBack(rapidjson::Value(rapidjson::kArrayType), a);
            inner = &(*inner)[0];
        }
        size_t visited = 0;
        EXPECT_EQ(visitJson(doc,
                            [&](const rapidjson::Value&) {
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
        auto text = [&] { return rapidjson::Value(rapidjson::StringRef(own.get(), bad.size())); };
        EXPECT_FALSE(writeJson(text()));

        rapidjson::Document value(rapidjson::kObjectType);
        rapidjson::Value member = text();
        value.AddMember("k", member, value.GetAllocator());
        EXPECT_FALSE(writeJson(value)) << "as a member's value";

        rapidjson::Document name(rapidjson::kObjectType);
        rapidjson::Value key = text();
        rapidjson::Value one(1);
        name.AddMember(key, one, name.GetAllocator());
        EXPECT_FALSE(writeJson(name)) << "as a member's name";

        rapidjson::Document inside;
        ASSERT_TRUE(inside.Parse(R"([{"a":[1,{"b":"ok"}]}])").IsArray());
        rapidjson::Value deep = text();
        inside[0]["a"][1].AddMember("c", deep, inside.GetAllocator());
        EXPECT_FALSE(writeJson(inside)) << "deep inside";
    }
    const std::string kept[] = {"", "abc\xE2\x82\xAC", std::string(16, 'a') + "\xF0\x9F\x98\x80",
                                std::string("nul\0inside", 10)};
    for (const std::string& good : kept) {
        const rapidjson::Value text(rapidjson::StringRef(good.data(), good.size()));
        EXPECT_TRUE(writeJson(text)) << testing::PrintToString(good);
    }
    EXPECT_EQ(writeJson(rapidjson::Value(rapidjson::StringRef("\xE2\x82\xAC\n"))),
              "\"\xE2\x82\xAC\\n\"");
}

namespace {

constexpr unsigned char kMask = 0x5A;

// How many times a text stands in this process's writable memory, freed
// blocks included: every readable and writable mapping is read through
// /proc/self/mem. The text is given masked with kMask so that the needle
// itself is no copy of it. Nothing here takes memory from the heap, which
// would hand out the freed blocks to be looked at.
size_t copiesInMemory(const std::string& masked) {
    const size_t chunk = size_t(1) << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The buffers between inaccessible pages, so that their mapping stands
    // alone in the list and is the only one left out.
    void* mapped =
        mmap(nullptr, 2 * chunk + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return SIZE_MAX;
    auto* buffer = static_cast<unsigned char*>(mapped) + page;
    char* maps = reinterpret_cast<char*>(buffer + chunk);
    const uintptr_t own = reinterpret_cast<uintptr_t>(buffer);
    size_t copies = SIZE_MAX;
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const int list = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    size_t listed = 0;
    if (mprotect(buffer, 2 * chunk, PROT_READ | PROT_WRITE) == 0 && mem >= 0 && list >= 0) {
        for (ssize_t n; (n = read(list, maps + listed, chunk - 1 - listed)) > 0;)
            listed += static_cast<size_t>(n);
        maps[listed] = '\0';
        copies = 0;
    }
    for (char* line = maps; copies != SIZE_MAX && line < maps + listed;) {
        char* next = std::strchr(line, '\n');
        next = next ? next + 1 : maps + listed;
        char* rest = nullptr;
        const uintptr_t start = std::strtoul(line, &rest, 16);
        const uintptr_t end = std::strtoul(rest + 1, &rest, 16);
        const bool readWrite = rest[0] == ' ' && rest[1] == 'r' && rest[2] == 'w';
        line = next;
        // Skip what is not data: read-only code, guard gaps, the buffers,
        // and the shadows of the sanitizers (256 MiB and far more), which no
        // block of a test's heap lives in.
        if (!readWrite || end - start >= (size_t(64) << 20) || (own >= start && own < end))
            continue;
        for (uintptr_t at = start; at < end; at += chunk - masked.size()) {
            const ssize_t n =
                pread(mem, buffer, std::min<uintptr_t>(chunk, end - at), static_cast<off_t>(at));
            if (n <= 0)
                break;
            const unsigned char first = static_cast<unsigned char>(masked[0]) ^ kMask;
            unsigned char* const last = buffer + n - masked.size();
            for (auto* p = buffer; p <= last; ++p) {
                p = static_cast<unsigned char*>(std::memchr(p, first, last + 1 - p));
                if (!p)
                    break;
                size_t j = 1;
                while (j < masked.size() && (p[j] ^ kMask) == (unsigned char)masked[j])
                    ++j;
                copies += j == masked.size();
            }
            std::memset(buffer, 0, static_cast<size_t>(n));
            if (at + chunk >= end)
                break;
        }
    }
    if (mem >= 0)
        close(mem);
    if (list >= 0)
        close(list);
    munmap(mapped, 2 * chunk + 2 * page);
    return copies;
}

}  // namespace

// A body that carries a secret leaves no copy of it in memory the writer
// freed: its working buffer is wiped as it grows and when it goes.
TEST(Json, WriterLeavesNoCopyOfASecretInFreedMemory) {
    std::random_device random;
    std::string masked;
    for (int i = 0; i < 24; ++i)
        masked += static_cast<char>(('a' + random() % 26) ^ kMask);

    rapidjson::Document body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    body.AddMember("padding", jsonString(std::string(100, 'p'), a), a);
    {
        std::string secret(masked.size(), '\0');
        for (size_t i = 0; i < masked.size(); ++i)
            secret[i] = static_cast<char>(masked[i] ^ kMask);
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
    rapidjson::Value& otp = body["otp"];
    OPENSSL_cleanse(const_cast<char*>(otp.GetString()), otp.GetStringLength());
    EXPECT_EQ(copiesInMemory(masked), 0u);
}
