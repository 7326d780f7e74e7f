#pragma once

namespace esign {

// The core's log lines: one line per call, no level filter. Messages longer than
// 1,023 characters are cut. The format is always a literal of our own.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace esign
