/*
 * Countdown sheet: its Cancel button goes to the cancelPressed it inherits from CancellableSheet.
 * Each showRemaining call rewrites the label.
 */
#include "app/esignWait.h"

#include <QCoreApplication>

#include "ui_esignWait.h"

namespace qb {

esignWait::esignWait(QWidget* parent) : CancellableSheet(parent), ui(new Ui::esignWait) {
    ui->setupUi(this);
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignWait::cancelPressed);
}

esignWait::~esignWait() = default;

void esignWait::showRemaining(int seconds) {
    // The number comes first, then the suffix; untranslated, 12 gives "12 second(s) remaining".
    ui->remaining->setText(QString::number(seconds) +
                           QCoreApplication::translate("esignWait", " second(s) remaining"));
}

}  // namespace qb
