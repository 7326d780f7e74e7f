/*
 * Turns a service Status into the alert text: a translated headline for the two known codes, then
 * the service's message.
 */
#include "app/StatusAlert.h"

#include <QCoreApplication>

namespace qb {

Alert statusAlert(const Status& status) {
    std::string text;
    if (status.code == "CANCEL")
        text = "Operation canceled!";
    else if (status.code == "ERROR")
        text = "Error occurred during the operation!";
    // Only the fixed headlines are translated, in the "Main" context; the service's message is
    // appended untouched.
    if (!text.empty())
        text = QCoreApplication::translate("Main", text.c_str()).toStdString();
    if (status.message) {
        if (!text.empty())
            text += '\n';
        text += *status.message;
    }
    Alert alert;
    alert.text = text;
    return alert;
}

void showStatus(const Status& status) {
    MessageBox::show(statusAlert(status));
}

}  // namespace qb
