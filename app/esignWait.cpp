#include "app/esignWait.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include "ui_esignWait.h"

namespace qb {

esignWait::esignWait(QWidget* parent) : QDialog(parent), ui(new Ui::esignWait) {
    ui->setupUi(this);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignWait::cancelPressed);
}

esignWait::~esignWait() = default;

void esignWait::showRemaining(int seconds) {
    ui->remaining->setText(QString::number(seconds) +
                           QCoreApplication::translate("esignWait", " second(s) remaining"));
}

void esignWait::cancelPressed() {
    flag->press();
}

void esignWait::reject() {
    cancelPressed();
}

void esignWait::closeEvent(QCloseEvent* event) {
    cancelPressed();
    event->ignore();
}

}  // namespace qb
