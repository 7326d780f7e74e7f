#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

#include "app/DialogScope.h"

namespace Ui {
class esignKeyPassword;
}

namespace qb {

// Asks for the password of the signing key kept at the service, with a box to
// keep it in the Secret Service.
class esignKeyPassword : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread, over the
    // scope's window: none once the scope is closed, and one that is up when
    // the scope's run is cancelled ends as cancelled.
    // The key password, or nothing when cancelled; store tells whether the box
    // was ticked when OK was pressed (false after Cancel). Without the user
    // interface, or without a dialog, store stays as it was.
    static std::optional<std::string> showModal(bool& store, const DialogScope& scope = {});

    explicit esignKeyPassword(QWidget* parent = nullptr);
    ~esignKeyPassword() override;

  private slots:
    void okPressed();
    void cancelPressed();

  private:
    std::unique_ptr<Ui::esignKeyPassword> ui;
    std::string strKeyPassword;
    bool bStoreKeyPassword = false;
};

}  // namespace qb
