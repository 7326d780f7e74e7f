/*
 * Turns an entry of the provider menu into a ready signing provider for its window. Token entries
 * load their PKCS#11 module at once on the GUI thread. The two remote services build a provider
 * whose dialogs go over the window, then log in on a worker; the result comes back through the
 * window's run to logInEnded. Either way, success ends in the window's startSigning. While a
 * log-in runs, loggingIn_ and the disabled start buttons keep a second start out.
 */
#include "app/ProviderChoice.h"

#include <QMenu>
#include <QPushButton>

#include "app/DialogScope.h"
#include "app/SessionRun.h"
#include "app/ViewController.h"
#include "app/WindowSheets.h"
#include "app/esignKeyPassword.h"
#include "app/esignOTP.h"
#include "app/esignPIN.h"
#include "app/esignPassword.h"
#include "certificates/SigningProviderPKCS11.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"
#include "remote/SigningProviderARKS.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

// Read and replaced on the GUI thread only.
ModuleFinders& moduleFinders() {
    // Built on first use from the installed finders; setModuleFinders replaces it for every menu
    // built after that.
    static ModuleFinders finders = ModuleFinders::installed();
    return finders;
}

// A remote service's base URL and user name from the preferences; nothing
// when either is missing (empty texts pass: the menu has no entry for them).
struct RemoteAccount {
    std::string baseURL;
    std::string username;
};

std::optional<RemoteAccount> remoteAccount(const std::string& service) {
    auto baseURL = preferences()->getString(service + ".baseURL");
    auto username = preferences()->getString(service + ".username");
    if (!baseURL || !username)
        return std::nullopt;
    return RemoteAccount{std::move(*baseURL), std::move(*username)};
}

// The log-in password dialog of both remote services.
std::function<std::optional<std::string>(const std::string&, bool&)> passwordDialog(
    std::shared_ptr<const DialogScope> scope) {
    // The lambda holds the scope, so the scope stays alive as long as the provider keeps the
    // dialog function.
    return [scope](const std::string& user, bool& store) {
        return esignPassword::showModal(user, store, *scope);
    };
}

}  // namespace

ProviderChoice::ProviderChoice(ViewController& window) : window_(window) {}

void ProviderChoice::setModuleFinders(ModuleFinders finders) {
    moduleFinders() = std::move(finders);
}

QMenu* ProviderChoice::buildMenu() {
    QMenu* menu = buildProviderMenu(&window_, providerMenuEntries(moduleFinders(), *preferences()),
                                    [this](MenuProvider p) { chosen(p); });
    menu->setObjectName("providerMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

void ProviderChoice::showMenu() {
    QMenu* menu = buildMenu();
    QPushButton* button = window_.contextMenuButton();
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

void ProviderChoice::chosen(MenuProvider provider) {
    // A menu left open while the window moved on starts nothing.
    if (!window_.mayStart())
        return;
    switch (provider) {
        case MenuProvider::QRKS:
            useQRKS();
            return;
        case MenuProvider::ARKS:
            useARKS();
            return;
        default:
            // Covers the four token entries; of these, only Gemalto and SafeNet force the PIN to
            // be asked.
            usePKCS11Module(moduleFinders().finderFor(provider), forceGetPIN(provider));
            return;
    }
}

void ProviderChoice::usePKCS11Module(const ModuleFinders::Finder& finder, bool forceGetPIN) {
    // The module may have gone since the menu was built: then nothing happens.
    const auto path = finder ? finder() : std::nullopt;
    if (!path)
        return;
    auto provider = std::make_shared<SigningProviderPKCS11>(*path, forceGetPIN);
    // A module that fails to load shows a message box and starts nothing.
    if (!provider->isInitialized()) {
        MessageBox::show("Failed to load PKCS#11 module");
        return;
    }
    window_.startSigning(provider);
}

std::function<bool()> ProviderChoice::runCanceled() const {
    // The run is copied into the closure, so the check does not go through the window.
    return [run = window_.run()] { return run->isCanceled(); };
}

std::shared_ptr<const DialogScope> ProviderChoice::remoteDialogScope() const {
    return std::make_shared<const DialogScope>(window_.window(), runCanceled());
}

void ProviderChoice::useQRKS() {
    const auto account = remoteAccount("QRKS");
    if (!account)
        return;
    auto scope = remoteDialogScope();
    auto provider = std::make_shared<SigningProviderQRKS>(
        std::make_shared<WindowSheets>(*scope), account->baseURL, account->username,
        passwordDialog(scope), [scope] { return esignOTP::showModal(*scope); },
        [scope](bool& store) { return esignKeyPassword::showModal(store, *scope); });
    // Before the log-in starts: it reads the flag before each dialog and
    // between its requests.
    provider->setCancelCheck(runCanceled());
    // A raw pointer for the log-in closure; the worker's closure also holds provider, which keeps
    // the object alive while the log-in runs.
    SigningProviderQRKS* qrks = provider.get();
    // The QRKS log-in loads the configuration first, then the certificates; false from either
    // fails the whole log-in.
    logIn(provider, [qrks] { return qrks->loadConfig() && qrks->getCertificates(); });
}

void ProviderChoice::useARKS() {
    const auto account = remoteAccount("ARKS");
    if (!account)
        return;
    auto scope = remoteDialogScope();
    auto provider = std::make_shared<SigningProviderARKS>(
        std::make_shared<WindowSheets>(*scope), account->baseURL, account->username,
        passwordDialog(scope),
        [scope](const std::string& target) { return esignPIN::showModal(target, *scope); });
    provider->setCancelCheck(runCanceled());
    SigningProviderARKS* arks = provider.get();
    logIn(provider, [arks] { return arks->login(); });
}

void ProviderChoice::logIn(std::shared_ptr<SigningProvider> provider, std::function<bool()> logIn) {
    // The window is starting: nothing else may start meanwhile.
    loggingIn_ = true;
    window_.disableStartButtons();
    auto run = window_.run();
    // The worker holds run and provider, so both outlive the log-in. Its result goes back through
    // run->post to logInEnded on the window's choice_.
    const bool launched = startWorker([run, provider, logIn] {
        run->startProgress();
        const bool loggedIn = logIn();
        run->post([provider, loggedIn](ViewController& window) {
            window.choice_->logInEnded(provider, loggedIn);
        });
        run->stopProgress();
    });
    // No worker started, so the start state is undone at once, since logInEnded will never be
    // called.
    if (!launched) {
        writeLog("log-in not started: the program is ending");
        loggingIn_ = false;
        window_.enableStartButtons();
    }
}

void ProviderChoice::logInEnded(const std::shared_ptr<SigningProvider>& provider, bool loggedIn) {
    // Cleared before the checks, so a result that is dropped still frees the flag.
    loggingIn_ = false;
    // Cancelled or closed during the log-in: its result is dropped.
    if (!window_.mayStart())
        return;
    // A failed log-in re-enables the start buttons so the user may choose again.
    if (!loggedIn) {
        window_.enableStartButtons();
        return;
    }
    window_.startSigning(provider);
}

}  // namespace qb
