#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "app/SheetCancelFlag.h"

namespace Ui {
class esignTapVouch;
}

namespace qb {

// The approval sheet shown while a remote service waits for the user's
// approval in the mobile app: the app's logo and the secure identifier to
// compare with the one the app shows. Cancel, Esc and closing its window only
// raise the flag; the worker that opened it ends it.
class esignTapVouch : public QDialog {
    Q_OBJECT

  public:
    // The label reads its own text, a blank and the identifier.
    explicit esignTapVouch(const std::string& strSecureID, QWidget* parent = nullptr);
    ~esignTapVouch() override;

    const std::shared_ptr<SheetCancelFlag>& cancelFlag() const { return flag; }

  public slots:
    void cancelPressed();
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::unique_ptr<Ui::esignTapVouch> ui;
    std::shared_ptr<SheetCancelFlag> flag = std::make_shared<SheetCancelFlag>();
};

}  // namespace qb
