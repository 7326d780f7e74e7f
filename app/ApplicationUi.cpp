#include "app/ApplicationUi.h"

#include <QCoreApplication>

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
#include "platform/StringTable.h"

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

// The client's texts are English, and a key reads as itself; only where a
// table's value must differ from its key does it stand here. Installed
// translations come first.
std::string builtInText(const std::string& table, const std::string& key) {
    // The language the remote services are told the user reads.
    if (table == "Main" && key == "languageCode")
        return "en";
    return key;
}

}  // namespace

void installApplicationUi() {
    setMainThread(std::make_shared<QtMainThread>());
    MessageBox::setPresenter(presentAlert);
    // Qt's translations are the string tables; an untranslated key reads as
    // the built-in English text. The lookup is thread-safe, so workers may use
    // it.
    setStringLookup([](const std::string& table, const std::string& key) {
        std::string text = QCoreApplication::translate(table.c_str(), key.c_str()).toStdString();
        return text == key ? builtInText(table, key) : text;
    });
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
