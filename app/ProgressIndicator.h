#pragma once

#include <QProgressBar>

namespace qb {

// The main window's progress bar. While idle (determinate, nothing done yet)
// it draws nothing, so that an empty bar does not read as a text field; it
// keeps its place in the layout, and shows once work starts.
class ProgressIndicator : public QProgressBar {
    Q_OBJECT

  public:
    using QProgressBar::QProgressBar;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qb
