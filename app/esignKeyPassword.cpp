/*
 * Asks for the signing key's password. okPressed moves the field's text into strKeyPassword, notes
 * the store box and ends with code 1. showModal's result callback then copies both out through the
 * DialogScope. The destructor passes the member to esign::wipe, which covers a password left
 * behind.
 */
#include "app/esignKeyPassword.h"

#include "app/SecretField.h"
#include "esign/SecretText.h"
#include "ui_esignKeyPassword.h"

namespace qb {

esignKeyPassword::esignKeyPassword(QWidget* parent)
    : QDialog(parent), ui(new Ui::esignKeyPassword) {
    ui->setupUi(this);
    connect(ui->okButton, &QPushButton::clicked, this, &esignKeyPassword::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignKeyPassword::cancelPressed);
    wipeSecretWhenDone(this, ui->keyPassword);
}

esignKeyPassword::~esignKeyPassword() {
    esign::wipe(strKeyPassword);
}

void esignKeyPassword::okPressed() {
    takeSecret(ui->keyPassword, strKeyPassword);
    // Only ever set, so after Cancel the flag keeps the false it starts with.
    if (ui->storeKeyPassword->isChecked())
        bStoreKeyPassword = true;
    done(1);
}

void esignKeyPassword::cancelPressed() {
    done(0);
}

std::optional<std::string> esignKeyPassword::showModal(bool& store, const DialogScope& scope) {
    std::optional<std::string> result;
    scope.runDialog<esignKeyPassword>([](esignKeyPassword&) {},
                                      [&](esignKeyPassword& dialog, int code) {
                                          // store is written before the code is checked, so Cancel
                                          // gives false; store is left as it was only when this
                                          // callback never runs.
                                          store = dialog.bStoreKeyPassword;
                                          if (code == 1)
                                              result.emplace(std::move(dialog.strKeyPassword));
                                      });
    return result;
}

}  // namespace qb
