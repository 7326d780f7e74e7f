#pragma once

#include <cstdarg>

namespace qb {

// Writes one timestamped line to standard error. The format is always a literal
// written in our code; outside text goes in through %s, never as the format.
void writeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace qb
