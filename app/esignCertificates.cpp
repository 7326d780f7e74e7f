/*
 * Shows a table of certificates, one row per PEM text in the order given, and answers with the
 * text of the row selected when OK is pressed. showModal builds the dialog inside runOnGuiThread,
 * runs it with exec, and moves the chosen text out of the dialog before the dialog is destroyed.
 * Only okPressed ends with code 1, so it is the one path that fills the answer.
 */
#include "app/esignCertificates.h"

#include "app/CertificateRows.h"
#include "app/CertificateViewer.h"
#include "app/GuiThread.h"
#include "ui_esignCertificates.h"

namespace qb {

esignCertificates::esignCertificates(std::vector<std::string> pems, QWidget* parent)
    : QDialog(parent), certificatesInPEM(std::move(pems)), ui(new Ui::esignCertificates) {
    ui->setupUi(this);
    // The row count matches the vector, so a table row index is also an index into
    // certificatesInPEM, which okPressed and showCertificatePressed rely on.
    ui->certificates->setRowCount(static_cast<int>(certificatesInPEM.size()));
    for (size_t row = 0; row < certificatesInPEM.size(); ++row)
        setCertificateRow(ui->certificates, static_cast<int>(row), certificatesInPEM[row]);
    // The names on one line each; the last column takes what is left.
    ui->certificates->resizeColumnsToContents();
    connect(ui->okButton, &QPushButton::clicked, this, &esignCertificates::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignCertificates::cancelPressed);
    connect(ui->showCertificateButton, &QPushButton::clicked, this,
            &esignCertificates::showCertificatePressed);
}

esignCertificates::~esignCertificates() = default;

void esignCertificates::okPressed() {
    int row = selectedRow(ui->certificates);
    // With nothing selected the dialog stays open instead of closing with no choice.
    if (row < 0)
        return;
    certificateInPEM = certificatesInPEM[static_cast<size_t>(row)];
    done(1);
}

void esignCertificates::cancelPressed() {
    done(0);
}

void esignCertificates::showCertificatePressed() {
    int row = selectedRow(ui->certificates);
    if (row < 0)
        return;
    CertificateViewer::showModal(certificatesInPEM[static_cast<size_t>(row)], this);
}

std::optional<std::string> esignCertificates::showModal(
    const std::vector<std::string>& certificatesInPEM) {
    std::optional<std::string> result;
    // result and the list are captured by reference, so this lambda must have run before showModal
    // returns them.
    runOnGuiThread([&] {
        esignCertificates dialog(certificatesInPEM);
        if (dialog.exec() == 1)
            result.emplace(std::move(dialog.certificateInPEM));
    });
    return result;
}

}  // namespace qb
