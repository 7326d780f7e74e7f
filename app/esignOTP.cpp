/*
 * Asks for a one-time password. okPressed moves the entered text into strOTP and ends with code 1.
 * showModal's result callback moves the text out only for that code. The destructor wipes whatever
 * remains in strOTP.
 */
#include "app/esignOTP.h"

#include "app/SecretField.h"
#include "esign/SecretText.h"
#include "ui_esignOTP.h"

namespace qb {

esignOTP::esignOTP(QWidget* parent) : QDialog(parent), ui(new Ui::esignOTP) {
    ui->setupUi(this);
    connect(ui->okButton, &QPushButton::clicked, this, &esignOTP::okPressed);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignOTP::cancelPressed);
    wipeSecretWhenDone(this, ui->otp);
}

esignOTP::~esignOTP() {
    esign::wipe(strOTP);
}

void esignOTP::okPressed() {
    takeSecret(ui->otp, strOTP);
    done(1);
}

void esignOTP::cancelPressed() {
    done(0);
}

std::optional<std::string> esignOTP::showModal(const DialogScope& scope) {
    std::optional<std::string> result;
    // Nothing needs setting up before the dialog shows, so the first callback is empty.
    scope.runDialog<esignOTP>([](esignOTP&) {},
                              [&](esignOTP& dialog, int code) {
                                  if (code == 1)
                                      result.emplace(std::move(dialog.strOTP));
                              });
    return result;
}

}  // namespace qb
