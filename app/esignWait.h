#pragma once

#include <QDialog>

#include <memory>

#include "app/SheetCancelFlag.h"

namespace Ui {
class esignWait;
}

namespace qb {

// The countdown sheet shown while a remote service asked the client to wait
// before it retries. Cancel, Esc and closing its window only raise the flag;
// the worker that opened it ends it.
class esignWait : public QDialog {
    Q_OBJECT

  public:
    explicit esignWait(QWidget* parent = nullptr);
    ~esignWait() override;

    const std::shared_ptr<SheetCancelFlag>& cancelFlag() const { return flag; }
    // "N second(s) remaining", the text looked up in the string table "esignWait".
    void showRemaining(int seconds);

  public slots:
    void cancelPressed();
    // Esc lands here: it cancels like the button and leaves the sheet up.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::unique_ptr<Ui::esignWait> ui;
    std::shared_ptr<SheetCancelFlag> flag = std::make_shared<SheetCancelFlag>();
};

}  // namespace qb
