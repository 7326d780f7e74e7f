#include "app/WindowSheets.h"

#include <QDialog>

#include <atomic>

#include "app/GuiThread.h"
#include "app/SheetCancelFlag.h"
#include "app/esignTapVouch.h"
#include "app/esignWait.h"

namespace qb {

namespace {

// The worker's handle on a sheet. The dialog is touched on the GUI thread
// only; the flag is shared, so reading it never touches the dialog.
class DialogSheet final : public Sheet {
  public:
    DialogSheet(QDialog* dialog, std::shared_ptr<SheetCancelFlag> flag)
        : dialog_(dialog), flag_(std::move(flag)) {}
    ~DialogSheet() override { close(); }

    bool cancelPressed() const override { return flag_->isPressed(); }

    void showRemaining(int seconds) override {
        if (closed_)
            return;
        runOnGuiThread([&] {
            if (auto* wait = qobject_cast<esignWait*>(dialog_.data()))
                wait->showRemaining(seconds);
        });
    }

    // Once closed, nothing hops any more: dropping a closed sheet never waits
    // for the GUI thread.
    void close() override {
        if (closed_.exchange(true))
            return;
        runOnGuiThread([&] {
            if (!dialog_)
                return;
            dialog_->hide();
            dialog_->deleteLater();
            dialog_ = nullptr;
        });
    }

  private:
    QPointer<QDialog> dialog_;
    std::shared_ptr<SheetCancelFlag> flag_;
    std::atomic<bool> closed_{false};
};

template <typename MakeDialog>
std::unique_ptr<Sheet> beginSheet(const DialogScope& scope, MakeDialog makeDialog) {
    std::unique_ptr<Sheet> sheet;
    runOnGuiThread([&] {
        if (!scope.open() || !scope.window())
            return;
        auto* dialog = makeDialog(scope.window());
        sheet = std::make_unique<DialogSheet>(dialog, dialog->cancelFlag());
        // Window-modal on its window: the window waits, the rest of the
        // application goes on.
        dialog->open();
    });
    return sheet;
}

}  // namespace

WindowSheets::WindowSheets(QWidget* window) : scope_(window, {}) {}

WindowSheets::WindowSheets(DialogScope scope) : scope_(std::move(scope)) {}

std::unique_ptr<Sheet> WindowSheets::beginWaitSheet() {
    return beginSheet(scope_, [](QWidget* window) { return new esignWait(window); });
}

std::unique_ptr<Sheet> WindowSheets::beginApprovalSheet(const std::string& secureId) {
    return beginSheet(scope_, [&](QWidget* window) { return new esignTapVouch(secureId, window); });
}

}  // namespace qb
