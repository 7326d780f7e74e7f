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
