#include "app/SecretField.h"

#include <QByteArray>
#include <QDialog>
#include <QLineEdit>
#include <QString>

#include <algorithm>

#include "esign/SecretText.h"

namespace qb {

void takeSecret(QLineEdit* field, std::string& out) {
    QString text = field->text();
    // setText drops the field's copy and its undo history; afterwards text is
    // the only holder of its buffer and can be overwritten in place.
    field->setText(QString());
    QByteArray utf8 = text.toUtf8();
    out.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    std::fill(utf8.begin(), utf8.end(), '\0');
    std::fill(text.begin(), text.end(), QChar());
}

void wipeSecretWhenDone(QDialog* dialog, QLineEdit* field) {
    QObject::connect(dialog, &QDialog::finished, field, [field] {
        std::string dropped;
        takeSecret(field, dropped);
        esign::wipe(dropped);
    });
}

}  // namespace qb
