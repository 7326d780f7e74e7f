#pragma once

#include <QDialog>

#include <memory>

#include "app/SheetCancelFlag.h"

namespace qb {

// A sheet that a worker opens and ends. Its Cancel button, Esc and closing its
// window only raise the shared flag and leave the sheet up; the worker reads
// the flag between its steps and closes the sheet itself.
class CancellableSheet : public QDialog {
    Q_OBJECT

  public:
    explicit CancellableSheet(QWidget* parent = nullptr);
    ~CancellableSheet() override;

    const std::shared_ptr<SheetCancelFlag>& cancelFlag() const { return flag; }

  public slots:
    void cancelPressed();
    // Esc lands here: it cancels like the button and leaves the sheet up.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::shared_ptr<SheetCancelFlag> flag = std::make_shared<SheetCancelFlag>();
};

}  // namespace qb
