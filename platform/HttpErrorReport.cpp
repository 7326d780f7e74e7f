/*
 * Logs a failed transfer on one escaped line, adding the detail when present, then shows the error
 * alert.
 */
#include "platform/HttpErrorReport.h"

#include "platform/Log.h"
#include "platform/MessageBox.h"

namespace qb {

void reportHttpError(const HttpError& error) {
    if (error.detail) {
        writeLog("%s: %s", escapeForLog(error.description).c_str(),
                 escapeForLog(*error.detail).c_str());
    } else {
        writeLog("%s", escapeForLog(error.description).c_str());
    }
    // A cancelled request is only logged; the alert gets the unescaped texts.
    if (!error.canceled)
        MessageBox::showError(error.description, error.detail);
}

}  // namespace qb
