#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// Writes one timestamped line to standard error. The format is always a literal
// written in our code; outside text goes in through %s, never as the format.
void writeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Makes text that came from outside (reply bodies, URLs, certificate names) safe
// to put in a log line: backslash, CR, LF, TAB and every other control byte are
// written as escapes, so the text stays on one line and cannot forge another.
// Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
std::string escapeForLog(std::string_view text);

// A text from outside (a reply body) as a log line shows it: its first
// kLogExcerptBytes bytes, escaped as escapeForLog does; a longer text is cut
// there, at a character's start, and followed by its full length in bytes.
// Secrets are masked before, not after, a text is cut.
std::string excerptForLog(std::string_view text);
inline constexpr size_t kLogExcerptBytes = 4096;

// True when every byte is below 0x80: only such reply bodies are logged.
bool isAsciiText(std::string_view text);

}  // namespace qb
