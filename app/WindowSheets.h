#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "app/DialogScope.h"
#include "platform/Sheet.h"

namespace qb {

// The sheets of one window, as the remote providers open them: window-modal
// dialogs on the window. Every call may come from a worker thread and returns
// once the GUI thread has done it. The window is held weakly: once it has gone,
// no sheet is begun (null), and a sheet still open changes nothing more.
class WindowSheets : public SheetParent {
  public:
    explicit WindowSheets(QWidget* window);
    // The scope's window; no sheet is begun either once its run is cancelled.
    explicit WindowSheets(DialogScope scope);

    std::unique_ptr<Sheet> beginWaitSheet() override;
    std::unique_ptr<Sheet> beginApprovalSheet(const std::string& secureId) override;

  private:
    const DialogScope scope_;
};

}  // namespace qb
