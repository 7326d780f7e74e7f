#pragma once

namespace qb {

// Hands the layers below the application's side of every operation they take:
// the main thread over Qt's event loop, the alert presenter, the string tables,
// the PIN prompt and certificate chooser of the native core, and the store's
// identity chooser.
// Called once on the GUI thread after the QApplication exists.
void installApplicationUi();

}  // namespace qb
