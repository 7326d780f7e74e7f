/*
 * Keeps the application's two dialog callbacks in one process-wide record guarded by a mutex, and
 * setDialogBridges replaces both together. askPIN and chooseCertificate copy the current callback
 * under the lock and call it after releasing it, so a dialog may itself register new bridges
 * without deadlock. A missing callback or a cancelled answer gives false and leaves the output
 * untouched.
 */
#include "esign/DialogBridges.h"

#include <mutex>
#include <utility>

#include "esign/SecretText.h"

namespace esign {

namespace {
struct Bridges {
    std::mutex mutex;
    PinPrompt pinPrompt;
    CertificateChooser certificateChooser;
};

Bridges& bridges() {
    static Bridges b;
    return b;
}

// Copies taken under the lock, so a dialog never runs while it is held.
PinPrompt currentPinPrompt() {
    std::lock_guard<std::mutex> lock(bridges().mutex);
    return bridges().pinPrompt;
}

CertificateChooser currentChooser() {
    std::lock_guard<std::mutex> lock(bridges().mutex);
    return bridges().certificateChooser;
}
}  // namespace

void setDialogBridges(PinPrompt pinPrompt, CertificateChooser certificateChooser) {
    std::lock_guard<std::mutex> lock(bridges().mutex);
    bridges().pinPrompt = std::move(pinPrompt);
    bridges().certificateChooser = std::move(certificateChooser);
}

bool askPIN(const std::string& target, std::intptr_t /*context*/, SecretText& pin) {
    PinPrompt prompt = currentPinPrompt();
    if (!prompt)
        return false;
    std::optional<std::string> answer = prompt(target);
    if (!answer)
        return false;
    // The entered text goes into pin only once the prompt has returned a value.
    pin.takeFrom(*answer);
    return true;
}

bool chooseCertificate(const std::vector<std::string>& pems, std::intptr_t /*context*/,
                       std::string& chosen) {
    CertificateChooser chooser = currentChooser();
    if (!chooser)
        return false;
    std::optional<std::string> answer = chooser(pems);
    if (!answer)
        return false;
    chosen = std::move(*answer);
    return true;
}

}  // namespace esign
