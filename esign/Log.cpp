/*
 * Formats each message with printf rules into a fixed buffer and hands it to the platform log,
 * tagged with its severity. The four public functions differ only in the level they pass to the
 * one shared writer, and each one starts and ends its own argument list around that call.
 */
#include "esign/Log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/Log.h"

namespace esign {

namespace {

enum class Level { Error, Warn, Info, Debug };

// The format attribute lets the compiler check the format string; the 0 says the arguments come as
// a va_list rather than as variadics.
void writeLine(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

void writeLine(Level level, const char* format, va_list args) {
    // vsnprintf cuts what does not fit, so an overlong message still gives a line.
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    // The finished line goes out through a "%s" format, so a percent sign inside the message is
    // never read as a conversion.
    switch (level) {
        case Level::Error:
            qb::writeLog("[ERROR] %s", line);
            break;
        case Level::Warn:
            qb::writeLog("[WARN ] %s", line);
            break;
        case Level::Info:
            qb::writeLog("[INFO ] %s", line);
            break;
        case Level::Debug:
            qb::writeLog("[DEBUG] %s", line);
            break;
    }
}

}  // namespace

void logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(Level::Error, format, args);
    va_end(args);
}

void logWarn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(Level::Warn, format, args);
    va_end(args);
}

void logInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(Level::Info, format, args);
    va_end(args);
}

void logDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(Level::Debug, format, args);
    va_end(args);
}

}  // namespace esign
