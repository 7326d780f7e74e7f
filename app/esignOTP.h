#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

#include "app/DialogScope.h"

namespace Ui {
class esignOTP;
}

namespace qb {

// Asks for a one-time password.
class esignOTP : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread, over the
    // scope's window: none once the scope is closed, and one that is up when
    // the scope's run is cancelled ends as cancelled.
    // The one-time password, or nothing when cancelled.
    static std::optional<std::string> showModal(const DialogScope& scope = {});

    explicit esignOTP(QWidget* parent = nullptr);
    ~esignOTP() override;

  private slots:
    void okPressed();
    void cancelPressed();

  private:
    std::unique_ptr<Ui::esignOTP> ui;
    std::string strOTP;
};

}  // namespace qb
