/*
 * Asks for a log-in password. The setup callback shows the user name, and okPressed moves the
 * password into strPassword and notes the store box. The result callback hands back the store flag
 * for either code, but the password only for code 1. The destructor wipes any password not moved
 * out.
 */
#include "app/esignPassword.h"

#include "app/SecretField.h"
#include "esign/SecretText.h"
#include "ui_esignPassword.h"

namespace qb {

esignPassword::esignPassword(QWidget* parent) : QDialog(parent), ui(new Ui::esignPassword) {
    ui->setupUi(this);
    connect(ui->okButton, &QPushButton::clicked, this, &esignPassword::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignPassword::cancelPressed);
    wipeSecretWhenDone(this, ui->password);
}

esignPassword::~esignPassword() {
    esign::wipe(strPassword);
}

void esignPassword::okPressed() {
    takeSecret(ui->password, strPassword);
    // Only ever set, so a cancelled dialog keeps the false it starts with.
    if (ui->storePassword->isChecked())
        bStorePassword = true;
    done(1);
}

void esignPassword::cancelPressed() {
    done(0);
}

std::optional<std::string> esignPassword::showModal(const std::string& username, bool& store,
                                                    const DialogScope& scope) {
    std::optional<std::string> result;
    scope.runDialog<esignPassword>(
        [&](esignPassword& dialog) {
            dialog.ui->username->setText(QString::fromStdString(username));
        },
        [&](esignPassword& dialog, int code) {
            // Written before the code is checked, so after Cancel the caller's flag becomes false.
            store = dialog.bStorePassword;
            if (code == 1)
                result.emplace(std::move(dialog.strPassword));
        });
    return result;
}

}  // namespace qb
