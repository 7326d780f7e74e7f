#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

#include "app/DialogScope.h"

namespace Ui {
class esignPassword;
}

namespace qb {

// Asks for the log-in password of a remote signing service, with a box to keep
// it in the Secret Service.
class esignPassword : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread, over the
    // scope's window: none once the scope is closed, and one that is up when
    // the scope's run is cancelled ends as cancelled.
    // The password, or nothing when cancelled; store tells whether the box was
    // ticked when OK was pressed (false after Cancel). Without the user
    // interface, or without a dialog, store stays as it was.
    static std::optional<std::string> showModal(const std::string& username, bool& store,
                                                const DialogScope& scope = {});

    explicit esignPassword(QWidget* parent = nullptr);
    ~esignPassword() override;

  private slots:
    void okPressed();
    void cancelPressed();

  private:
    std::unique_ptr<Ui::esignPassword> ui;
    std::string strPassword;
    bool bStorePassword = false;
};

}  // namespace qb
