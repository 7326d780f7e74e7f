#include <gtest/gtest.h>

#include <string>

#include "platform/Log.h"
#include "tests/fixtures/LogCapture.h"

using namespace std::string_literals;

TEST(LogEscape, ControlBytesBecomeVisibleEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"nul\0x"s, "nul\\x00x"},
        {"bell\x07 del\x7f esc\x1b[2J", "bell\\x07 del\\x7f esc\\x1b[2J"},
        // A backslash is escaped too, so "\n" typed by a service cannot pass
        // for an escaped line break.
        {"back\\nslash", "back\\\\nslash"},
        {"Dvo\xc5\x99\xc3\xa1k", "Dvo\xc5\x99\xc3\xa1k"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qb::escapeForLog(c.in), c.out) << c.out;
}

TEST(LogEscape, ForgedLineStaysInsideItsOwnLine) {
    qb::test::LogCapture log;
    const std::string body =
        "{\"code\":\"OK\"}\r\n2026-01-01 00:00:00.000 Quillbarrow[1] [INFO ] forged";
    qb::writeLog("[INFO ] reply %s", qb::escapeForLog(body).c_str());
    const std::string text = log.text();
    EXPECT_EQ(log.count("\n"), 1u) << text;
    EXPECT_EQ(log.count("Quillbarrow["), 2u) << text;  // our stamp, and the quoted one
}

// Text from outside is logged by its first 4 KiB, escaped, cut at a
// character's start, with the whole text's length after the cut.
TEST(LogExcerpt, LongTextIsCutAndItsLengthStated) {
    const size_t limit = qb::kLogExcerptBytes;
    const std::string euro = "\xe2\x82\xac";  // three bytes
    std::string escapedBreaks;
    for (size_t i = 0; i < limit; ++i)
        escapedBreaks += "\\n";
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"short", "a\nb", "a\\nb"},
        {"at the limit", std::string(limit, 'x'), std::string(limit, 'x')},
        {"one byte over", std::string(limit + 1, 'x'),
         std::string(limit, 'x') + "... (" + std::to_string(limit + 1) + " bytes in all)"},
        {"cut by its own bytes, not the escapes'", std::string(limit, '\n') + "y",
         escapedBreaks + "... (" + std::to_string(limit + 1) + " bytes in all)"},
        {"a character across the cut", std::string(limit - 1, 'x') + euro,
         std::string(limit - 1, 'x') + "... (" + std::to_string(limit + 2) + " bytes in all)"},
        {"a character ending at the cut", std::string(limit - 3, 'x') + euro + "y",
         std::string(limit - 3, 'x') + euro + "... (" + std::to_string(limit + 1) +
             " bytes in all)"},
        {"4 MB", std::string(4000000, 'z'), std::string(limit, 'z') + "... (4000000 bytes in all)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qb::excerptForLog(c.in), c.out) << c.name;
}
