#pragma once

#include <QImage>

#include "app/QrCode.h"

namespace qb {

// The symbol drawn black on white, pixelsPerModule × pixelsPerModule pixels
// per module, inside a white quiet zone of quietZone modules on every side.
QImage renderQrCode(const QrCode& code, int pixelsPerModule, int quietZone = 4);

}  // namespace qb
