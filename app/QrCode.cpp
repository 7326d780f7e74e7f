/*
 * Wraps libqrencode to turn bytes into a QrCode. encode checks the input, asks the library for a
 * symbol at the mapped error-correction level, and copies only each module's colour into a flat,
 * row-major vector.
 */
#include "app/QrCode.h"

#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace qb {

namespace {

// H, and any value outside the enum, maps to QR_ECLEVEL_H.
QRecLevel toLevel(QrCode::Level level) {
    switch (level) {
        case QrCode::Level::L:
            return QR_ECLEVEL_L;
        case QrCode::Level::M:
            return QR_ECLEVEL_M;
        case QrCode::Level::Q:
            return QR_ECLEVEL_Q;
        case QrCode::Level::H:
            break;
    }
    return QR_ECLEVEL_H;
}

}  // namespace

std::optional<QrCode> QrCode::encode(std::string_view bytes, Level level, std::string* error) {
    auto fail = [error](const std::string& why) -> std::optional<QrCode> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // The encoder refuses empty data; a symbol holds at most a few thousand bytes.
    if (bytes.empty())
        return fail("nothing to encode");
    // The library takes the length as an int.
    if (bytes.size() > static_cast<size_t>(INT_MAX))
        return fail("too much data for a QR code");
    // Cleared so that the errno read on failure comes from this call, not an earlier one.
    errno = 0;
    // Version 0 lets the library choose the smallest version that fits.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), 0, toLevel(level)),
        QRcode_free);
    if (!symbol) {
        int code = errno;
        if (code == ERANGE)
            return fail("too much data for a QR code");
        // When errno is still zero, the message carries EINVAL's text.
        return fail(std::string("QR encoding failed: ") + std::strerror(code ? code : EINVAL));
    }
    if (symbol->width <= 0 || !symbol->data)
        return fail("QR encoding gave no symbol");
    QrCode out;
    out.version_ = symbol->version;
    out.width_ = symbol->width;
    // Example: a version 1 symbol is 21 modules wide, so it has 21 × 21 = 441 entries.
    size_t count = static_cast<size_t>(symbol->width) * static_cast<size_t>(symbol->width);
    out.modules_.resize(count);
    // Bit 0 of each byte is the module's colour; the other bits describe its role.
    for (size_t i = 0; i < count; ++i)
        out.modules_[i] = (symbol->data[i] & 1) != 0;
    return out;
}

}  // namespace qb
