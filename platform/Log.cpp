/*
 * Formats log lines and writes them to standard error, and prepares outside text for those lines.
 * writeLog hands its arguments to writeLogV, which builds the whole line (local time with
 * milliseconds, program name, process id, then the message) in memory before writing any of it.
 * One mutex, shared by every thread, covers only the write, so that threads' lines never
 * interleave. escapeForLog turns control bytes into escapes, excerptForLog cuts a long text at a
 * character's start before escaping it, and isAsciiText checks a body byte by byte.
 */
#include "platform/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qb {

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void writeLogV(const char* format, va_list args) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Appends after the strftime output; for example, 250300 microseconds becomes ".250".
    snprintf(stamp + n, sizeof stamp - n, ".%03ld Quillbarrow[%d] ",
             static_cast<long>(tv.tv_usec / 1000), static_cast<int>(getpid()));

    // vsnprintf uses up a va_list, so the length is measured on a copy and args is kept for the
    // real formatting. A negative (failed) or zero length leaves the line as the stamp alone.
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(stamp);
    if (len > 0) {
        // The extra byte holds the NUL that vsnprintf writes; resize drops it again.
        std::string body(static_cast<size_t>(len) + 1, '\0');
        vsnprintf(body.data(), body.size(), format, args);
        body.resize(static_cast<size_t>(len));
        line += body;
    }
    line += '\n';

    // One write per line keeps lines whole when several threads log at once.
    std::lock_guard<std::mutex> lock(logMutex());
    const char* p = line.data();
    size_t left = line.size();
    // Loops because write may take part of the line; EINTR retries, and any other failure or a
    // zero-byte write drops the rest of the line.
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

std::string escapeForLog(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // For example, the byte 0x1b becomes \x1b.
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string excerptForLog(std::string_view text) {
    if (text.size() <= kLogExcerptBytes)
        return escapeForLog(text);
    // text[cut] is the first byte left out. If it continues a character, cut moves back to that
    // character's lead byte so the character is dropped whole: for a 3-byte character at
    // 4095..4097, cut becomes 4095 and 4095 bytes are kept.
    size_t cut = kLogExcerptBytes;
    // Back to the first byte of a UTF-8 character (a character has at most 4).
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return escapeForLog(text.substr(0, cut)) + "... (" + std::to_string(text.size()) +
           " bytes in all)";
}

void writeLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLogV(format, args);
    va_end(args);
}

// An empty text counts as ASCII.
bool isAsciiText(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

}  // namespace qb
