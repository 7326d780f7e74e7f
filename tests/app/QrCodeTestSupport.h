#pragma once

// zbarimg reading an image back, for the QR-code tests.
#include <QImage>
#include <QString>

#include <string>

#include "tests/fixtures/TempDir.h"

namespace qb::test {

// The text that zbarimg reads from the image, or what went wrong.
inline QString decodeWithZbar(const QImage& image) {
    TempDir dir;
    const std::string file = dir.file("code.png");
    if (!image.save(QString::fromStdString(file), "PNG"))
        return "<image not saved>";
    std::string out;
    // Only what it read: the image library's complaints go elsewhere.
    if (runCommand("{ zbarimg --raw -q " + shellQuote(file) + " 2>/dev/null; }", &out) != 0)
        return "<not decoded>";
    // zbarimg ends what it read with a line feed.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return QString::fromStdString(out);
}

}  // namespace qb::test
