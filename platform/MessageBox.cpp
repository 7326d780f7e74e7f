/*
 * Routes every alert to one replaceable presenter, shared under a mutex, and runs it on the main
 * thread; statusAlert turns a status code into the alert that is shown.
 */
#include "platform/MessageBox.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/MainThread.h"

namespace qb {

namespace {
std::mutex gMutex;
MessageBox::Presenter gPresenter;
}  // namespace

Alert statusAlert(const std::string& code, const std::optional<std::string>& message) {
    Alert alert;
    if (code == "CANCEL") {
        alert.text = "Operation canceled!";
        alert.style = AlertStyle::Warning;
    } else if (code == "ERROR") {
        alert.text = "Error occurred during the operation!";
        alert.style = AlertStyle::Critical;
    } else if (code == "OK") {
        // "OK" and unknown codes leave the text empty; unknown ones keep the default Warning
        // style.
        alert.style = AlertStyle::Informational;
    }
    // "ERROR" with "disk full" gives the suffix "\ndisk full"; "OK" with "done" gives "done"
    // alone.
    if (message)
        alert.suffix = (alert.text.empty() ? "" : "\n") + *message;
    return alert;
}

void MessageBox::setPresenter(Presenter presenter) {
    std::lock_guard<std::mutex> lock(gMutex);
    gPresenter = std::move(presenter);
}

void MessageBox::show(const std::string& messageKey) {
    show(Alert{messageKey, std::nullopt, false, {}});
}

void MessageBox::show(const std::string& messageKey, const std::string& suffix) {
    Alert alert{messageKey, std::nullopt};
    alert.suffix = suffix;
    show(alert);
}

void MessageBox::showError(const std::string& description,
                           const std::optional<std::string>& detail) {
    show(Alert{description, detail, true, {}});
}

void MessageBox::show(const Alert& alert) {
    // The presenter is copied under the lock and called outside it, so a presenter that shows an
    // alert or replaces the presenter does not wait on gMutex.
    Presenter presenter;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        presenter = gPresenter;
    }
    if (!presenter) {
        writeLog("alert: %s", escapeForLog(alert.untranslated()).c_str());
        return;
    }
    bool shown = false;
    try {
        // An exception out of runOnMainSync is logged, and the alert is dropped.
        shown = runOnMainSync([&] { presenter(alert); });
    } catch (const std::exception& e) {
        writeLog("alert failed: %s", e.what());
        return;
    }
    // The main loop has ended: nobody can close an alert any more.
    if (!shown)
        writeLog("alert not shown: %s", escapeForLog(alert.untranslated()).c_str());
}

}  // namespace qb
