/*
 * Turns an Alert into a modal QMessageBox: the style picks the icon, the text is translated unless
 * it is an error or empty, the untranslated suffix is appended, and any informative details are
 * forced to plain text. A call from another thread is only logged.
 */
#include "app/AlertPresenter.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

#include "app/GuiThread.h"
#include "platform/Log.h"

namespace qb {

namespace {

// Warning is also the answer for any value outside the three listed.
QMessageBox::Icon iconOf(AlertStyle style) {
    switch (style) {
        case AlertStyle::Informational:
            return QMessageBox::Information;
        case AlertStyle::Critical:
            return QMessageBox::Critical;
        case AlertStyle::Warning:
            break;
    }
    return QMessageBox::Warning;
}

QString messageText(const Alert& alert) {
    QString text;
    // Error texts and empty texts are shown as they stand; other texts are looked up in the "Main"
    // table, and the suffix is added after that step either way.
    if (alert.isError || alert.text.empty())
        text = QString::fromStdString(alert.text);
    else
        text = QCoreApplication::translate("Main", alert.text.c_str());
    return text + QString::fromStdString(alert.suffix);
}

}  // namespace

void presentAlert(const Alert& alert) {
    if (!isGuiThread()) {
        writeLog("alert not shown off the user-interface thread: %s", alert.untranslated().c_str());
        return;
    }
    QMessageBox box;
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setWindowTitle(QCoreApplication::applicationName());
    box.setIcon(iconOf(alert.style));
    box.setTextFormat(Qt::PlainText);
    box.setText(messageText(alert));
    if (alert.informative) {
        box.setInformativeText(QString::fromStdString(*alert.informative));
        // The message box guesses the format of its informative text; details
        // may come from a server, so they never render as markup.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("okButton"));
    box.exec();
}

}  // namespace qb
