/*
 * Shows the identities in a modal table, one row each, and lets the user pick one by its row
 * index. The constructor fills the table and a parallel list of certificate PEMs. OK records the
 * selected row and closes the dialog with 1, and Cancel closes it with 0. showModal runs the
 * dialog on the GUI thread and turns that outcome into an optional index.
 */
#include "app/IdentityChooserDialog.h"

#include <QCoreApplication>

#include "app/CertificateRows.h"
#include "app/CertificateViewer.h"
#include "app/GuiThread.h"
#include "ui_IdentityChooserDialog.h"

namespace qb {

IdentityChooserDialog::IdentityChooserDialog(const IdentityChooserRequest& request, QWidget* parent)
    : QDialog(parent), ui(new Ui::IdentityChooserDialog) {
    ui->setupUi(this);
    ui->message->setText(QCoreApplication::translate("Main", request.message.c_str()));
    ui->cancelButton->setText(
        QCoreApplication::translate("Main", request.alternateButtonTitle.c_str()));
    ui->okButton->setText(QString::fromStdString(request.defaultButtonTitle));
    ui->certificates->setRowCount(static_cast<int>(request.identities.size()));
    for (size_t row = 0; row < request.identities.size(); ++row) {
        const IdentityChoice& identity = request.identities[row];
        // pems_ keeps the rows' order, so a table row indexes its certificate directly.
        pems_.push_back(identity.certificatePem);
        setCertificateRow(ui->certificates, static_cast<int>(row), identity.certificatePem,
                          {QString::fromStdString(identity.tokenName)});
    }
    // The names on one line each; the last column takes what is left.
    ui->certificates->resizeColumnsToContents();
    if (!pems_.empty())
        ui->certificates->selectRow(0);
    connect(ui->okButton, &QPushButton::clicked, this, &IdentityChooserDialog::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &IdentityChooserDialog::cancelPressed);
    connect(ui->showCertificateButton, &QPushButton::clicked, this,
            &IdentityChooserDialog::showCertificatePressed);
}

IdentityChooserDialog::~IdentityChooserDialog() = default;

void IdentityChooserDialog::okPressed() {
    // With no row selected, OK does nothing and the dialog stays open.
    int row = selectedRow(ui->certificates);
    if (row < 0)
        return;
    chosen_ = row;
    done(1);
}

void IdentityChooserDialog::cancelPressed() {
    done(0);
}

void IdentityChooserDialog::showCertificatePressed() {
    int row = selectedRow(ui->certificates);
    if (row < 0)
        return;
    CertificateViewer::showModal(pems_[static_cast<size_t>(row)], this);
}

std::optional<std::size_t> IdentityChooserDialog::showModal(const IdentityChooserRequest& request) {
    std::optional<std::size_t> result;
    // If the GUI thread cannot be reached, the dialog never opens and result stays empty.
    runOnGuiThread([&] {
        IdentityChooserDialog dialog(request);
        // Both checks together accept only a row that okPressed recorded.
        if (dialog.exec() == 1 && dialog.chosen_ >= 0)
            result = static_cast<std::size_t>(dialog.chosen_);
    });
    return result;
}

}  // namespace qb
