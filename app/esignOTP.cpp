#include "app/esignOTP.h"

#include "app/GuiThread.h"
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

std::optional<std::string> esignOTP::showModal() {
    std::optional<std::string> result;
    runOnGuiThread([&] {
        esignOTP dialog;
        if (dialog.exec() == 1)
            result.emplace(std::move(dialog.strOTP));
    });
    return result;
}

}  // namespace qb
