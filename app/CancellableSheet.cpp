/*
 * Turns Esc, window closing and the Cancel slot into one press of the shared flag.
 */
#include "app/CancellableSheet.h"

#include <QCloseEvent>

namespace qb {

CancellableSheet::CancellableSheet(QWidget* parent) : QDialog(parent) {}

CancellableSheet::~CancellableSheet() = default;

void CancellableSheet::cancelPressed() {
    flag->press();
}

void CancellableSheet::reject() {
    cancelPressed();
}

void CancellableSheet::closeEvent(QCloseEvent* event) {
    cancelPressed();
    // Ignored, so the window stays up.
    event->ignore();
}

}  // namespace qb
