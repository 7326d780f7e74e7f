#pragma once

#include <functional>
#include <memory>

#include "app/ProviderMenu.h"

class QMenu;

namespace qb {

class DialogScope;
class SigningProvider;
class ViewController;

// A main window's choice of a signing provider besides its default one: the
// provider menu, the token module loaded on the GUI thread, and the remote
// services' log-in on a worker. Each ends by handing the ready provider to the
// window's startSigning. Lives on the GUI thread, owned by its window.
class ProviderChoice {
  public:
    explicit ProviderChoice(ViewController& window);
    ProviderChoice(const ProviderChoice&) = delete;
    ProviderChoice& operator=(const ProviderChoice&) = delete;

    // Where the menu looks for token modules (tests point it at a module of
    // theirs); GUI thread only.
    static void setModuleFinders(ModuleFinders finders);

    // Builds the menu of the other providers anew and pops it up under the
    // window's provider-menu button.
    void showMenu();

    // A remote service's log-in runs; signing starts when it succeeds.
    bool loggingIn() const { return loggingIn_; }

  private:
    QMenu* buildMenu();
    void chosen(MenuProvider provider);
    // A token module: loaded here, on the GUI thread.
    void usePKCS11Module(const ModuleFinders::Finder& finder, bool forceGetPIN);
    // A remote service: its log-in runs on a worker.
    void useQRKS();
    void useARKS();
    void logIn(std::shared_ptr<SigningProvider> provider, std::function<bool()> logIn);
    void logInEnded(const std::shared_ptr<SigningProvider>& provider, bool loggedIn);
    // The window's cancellation, for any thread.
    std::function<bool()> runCanceled() const;
    // Where a remote provider's dialogs and sheets go: over the window, and
    // none once the window's run is cancelled or the window has gone.
    std::shared_ptr<const DialogScope> remoteDialogScope() const;

    ViewController& window_;
    // OK, the menu and the QR-code button stay disabled meanwhile, and the
    // result is dropped if the user cancels or closes the window.
    bool loggingIn_ = false;
};

}  // namespace qb
