#include "app/QrCodeImage.h"

namespace qb {

// Draws a QrCode into an 8-bit grey image and paints each dark module as a black square.
QImage renderQrCode(const QrCode& code, int pixelsPerModule, int quietZone) {
    const int modules = code.width() + 2 * quietZone;
    // Example: a 21-module symbol with a quiet zone of 4 and 3 pixels per module gives (21 + 8) ×
    // 3 = 87 pixels a side.
    const int side = modules * pixelsPerModule;
    QImage image(side, side, QImage::Format_Grayscale8);
    // A null image, for example one with a side of zero, is returned as it is.
    if (image.isNull())
        return image;
    image.fill(255);
    for (int y = 0; y < code.width(); ++y) {
        for (int x = 0; x < code.width(); ++x) {
            if (!code.dark(x, y))
                continue;
            const int left = (x + quietZone) * pixelsPerModule;
            const int top = (y + quietZone) * pixelsPerModule;
            for (int row = top; row < top + pixelsPerModule; ++row) {
                uchar* line = image.scanLine(row);
                for (int column = left; column < left + pixelsPerModule; ++column)
                    line[column] = 0;
            }
        }
    }
    return image;
}

}  // namespace qb
