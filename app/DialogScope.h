#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/GuiThread.h"

class QDialog;

namespace qb {

// Where a credential dialog runs and for how long: over a window, while a run
// is not cancelled. The default scope has neither: the dialog has no parent and
// waits for the user alone. Made on the GUI thread; a worker may hold it and
// pass it on, but reads only canceled().
class DialogScope {
  public:
    DialogScope() = default;
    // window: the dialog's parent, held weakly; canceled: the run's flag, read
    // from any thread.
    DialogScope(QWidget* window, std::function<bool()> canceled);

    // Any thread.
    bool canceled() const;
    // GUI thread: false once the run is cancelled, or once the window that
    // the scope was given has gone; then no dialog may come.
    bool open() const;
    // GUI thread: the parent for a dialog; null for none.
    QWidget* window() const { return window_.data(); }
    // GUI thread: runs dialog (made with new over window()) modally. A
    // cancellation meanwhile ends it as Cancel (code 0). Its code, or nothing
    // when the dialog went with its window meanwhile.
    std::optional<int> exec(QDialog* dialog) const;

    // From any thread: a fresh Dialog over window(), made ready by prepare,
    // run on the GUI thread as exec does, and handed with its code to read
    // before it is deleted. No dialog once the scope is closed; read does not
    // run for a dialog that went with its window.
    template <typename Dialog, typename Prepare, typename Read>
    void runDialog(Prepare prepare, Read read) const {
        runOnGuiThread([&] {
            if (!open())
                return;
            auto* dialog = new Dialog(window());
            prepare(*dialog);
            const std::optional<int> code = exec(dialog);
            if (!code)
                return;
            std::unique_ptr<Dialog> owned(dialog);
            read(*owned, *code);
        });
    }

  private:
    bool hasWindow_ = false;
    QPointer<QWidget> window_;
    std::function<bool()> canceled_;
};

}  // namespace qb
