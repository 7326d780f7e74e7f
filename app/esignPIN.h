#pragma once

#include <QDialog>

#include <memory>
#include <optional>
#include <string>

#include "app/DialogScope.h"

namespace Ui {
class esignPIN;
}

namespace qb {

// Asks for a PIN: of a token for the native core (the target is the token's or
// the key's label), or of the ARKS service (the target is the user name).
class esignPIN : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread, over the
    // scope's window: none once the scope is closed, and one that is up when
    // the scope's run is cancelled ends as cancelled.
    // The PIN, or nothing when cancelled. Without a scope it is also the native
    // core's PIN prompt.
    static std::optional<std::string> showModal(const std::string& target,
                                                const DialogScope& scope = {});

    explicit esignPIN(QWidget* parent = nullptr);
    ~esignPIN() override;

  private slots:
    void okPressed();
    void cancelPressed();

  private:
    std::unique_ptr<Ui::esignPIN> ui;
    std::string strPIN;
};

}  // namespace qb
