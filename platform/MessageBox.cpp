#include "platform/MessageBox.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/MainThread.h"

namespace qb {

namespace {
std::mutex gMutex;
MessageBox::Presenter gPresenter;
}  // namespace

void MessageBox::setPresenter(Presenter presenter) {
    std::lock_guard<std::mutex> lock(gMutex);
    gPresenter = std::move(presenter);
}

void MessageBox::show(const std::string& messageKey) {
    show(Alert{messageKey, std::nullopt, false, {}});
}

void MessageBox::show(const std::string& messageKey, const std::string& suffix) {
    show(Alert{messageKey, std::nullopt, false, suffix});
}

void MessageBox::showError(const std::string& description,
                           const std::optional<std::string>& detail) {
    show(Alert{description, detail, true, {}});
}

void MessageBox::show(const Alert& alert) {
    Presenter presenter;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        presenter = gPresenter;
    }
    if (!presenter) {
        writeLog("alert: %s", escapeForLog(alert.text + alert.suffix).c_str());
        return;
    }
    bool shown = false;
    try {
        shown = runOnMainSync([&] { presenter(alert); });
    } catch (const std::exception& e) {
        writeLog("alert failed: %s", e.what());
        return;
    }
    // The main loop has ended: nobody can close an alert any more.
    if (!shown)
        writeLog("alert not shown: %s", escapeForLog(alert.text).c_str());
}

}  // namespace qb
