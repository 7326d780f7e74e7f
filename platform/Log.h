#pragma once

#include <cstdarg>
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

// True when every byte is below 0x80: only such reply bodies are logged.
bool isAsciiText(std::string_view text);

}  // namespace qb
