#include "app/esignTapVouch.h"

#include <QPixmap>

#include "ui_esignTapVouch.h"

// The resources of a static library are linked in only when asked for by name,
// outside any namespace.
static void initDialogResources() {
    Q_INIT_RESOURCE(Dialogs);
}

namespace qb {

esignTapVouch::esignTapVouch(const std::string& strSecureID, QWidget* parent)
    : CancellableSheet(parent), ui(new Ui::esignTapVouch) {
    initDialogResources();
    ui->setupUi(this);
    ui->logo->setPixmap(QPixmap(QStringLiteral(":/images/approval.png")));
    ui->secureID->setText(ui->secureID->text() + QLatin1Char(' ') +
                          QString::fromStdString(strSecureID));
    connect(ui->cancelButton, &QPushButton::clicked, this, &esignTapVouch::cancelPressed);
}

esignTapVouch::~esignTapVouch() = default;

}  // namespace qb
