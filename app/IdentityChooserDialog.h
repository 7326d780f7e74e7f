#pragma once

#include <QDialog>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificates/IdentityChooser.h"

namespace Ui {
class IdentityChooserDialog;
}

namespace qb {

// The certificate store's identity chooser: the identities with the tokens
// that hold their keys, the first one selected, as the platform's identity
// panel offers them.
class IdentityChooserDialog : public QDialog {
    Q_OBJECT

  public:
    // From any thread; the dialog runs modally on the GUI thread. The index of
    // the identity chosen with the default button, or nothing.
    static std::optional<std::size_t> showModal(const IdentityChooserRequest& request);

    explicit IdentityChooserDialog(const IdentityChooserRequest& request,
                                   QWidget* parent = nullptr);
    ~IdentityChooserDialog() override;

  private slots:
    void okPressed();
    void cancelPressed();
    void showCertificatePressed();

  private:
    std::vector<std::string> pems_;
    int chosen_ = -1;
    std::unique_ptr<Ui::IdentityChooserDialog> ui;
};

}  // namespace qb
