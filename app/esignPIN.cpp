/*
 * Asks for a PIN. showModal's setup callback writes the target into the dialog's label before it
 * shows. okPressed moves the typed PIN into strPIN and ends with code 1, and the result callback
 * moves it out only for that code. The destructor wipes any PIN left.
 */
#include "app/esignPIN.h"

#include "app/SecretField.h"
#include "esign/SecretText.h"
#include "ui_esignPIN.h"

namespace qb {

esignPIN::esignPIN(QWidget* parent) : QDialog(parent), ui(new Ui::esignPIN) {
    ui->setupUi(this);
    connect(ui->okButton, &QPushButton::clicked, this, &esignPIN::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignPIN::cancelPressed);
    wipeSecretWhenDone(this, ui->pin);
}

esignPIN::~esignPIN() {
    esign::wipe(strPIN);
}

void esignPIN::okPressed() {
    takeSecret(ui->pin, strPIN);
    done(1);
}

void esignPIN::cancelPressed() {
    done(0);
}

std::optional<std::string> esignPIN::showModal(const std::string& target,
                                               const DialogScope& scope) {
    std::optional<std::string> result;
    scope.runDialog<esignPIN>(
        [&](esignPIN& dialog) { dialog.ui->target->setText(QString::fromStdString(target)); },
        [&](esignPIN& dialog, int code) {
            // Cancel ends with code 0, so result stays empty.
            if (code == 1)
                result.emplace(std::move(dialog.strPIN));
        });
    return result;
}

}  // namespace qb
