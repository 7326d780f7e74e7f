#include "app/ApplicationUi.h"

#include <exception>
#include <memory>

#include "app/AlertPresenter.h"
#include "app/IdentityChooserDialog.h"
#include "app/QtMainThread.h"
#include "app/esignCertificates.h"
#include "app/esignPIN.h"
#include "certificates/IdentityChooser.h"
#include "esign/DialogBridges.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/MessageBox.h"

namespace qb {

namespace {

// The native core calls its bridges from C code: nothing may escape them, and
// a dialog that fails counts as cancelled.
template <typename Fn>
auto guarded(const char* what, Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        writeLog("%s failed: %s", what, e.what());
    } catch (...) {
        writeLog("%s failed", what);
    }
    return std::nullopt;
}

}  // namespace

void installApplicationUi() {
    setMainThread(std::make_shared<QtMainThread>());
    MessageBox::setPresenter(presentAlert);
    esign::setDialogBridges(
        [](const std::string& target) {
            return guarded("PIN dialog", [&] { return esignPIN::showModal(target); });
        },
        [](const std::vector<std::string>& pems) {
            return guarded("certificate chooser",
                           [&] { return esignCertificates::showModal(pems); });
        });
    setIdentityChooser([](const IdentityChooserRequest& request) {
        return guarded("identity chooser",
                       [&] { return IdentityChooserDialog::showModal(request); });
    });
}

}  // namespace qb
