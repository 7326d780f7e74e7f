#include "app/ProgressIndicator.h"

namespace qb {

void ProgressIndicator::paintEvent(QPaintEvent* event) {
    // A busy indicator has an empty range.
    const bool idle = minimum() != maximum() && value() <= minimum();
    if (!idle)
        QProgressBar::paintEvent(event);
}

}  // namespace qb
