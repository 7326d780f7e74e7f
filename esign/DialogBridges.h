#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace esign {

class SecretText;

// The application's PIN prompt: the target (a token's or a key's label) in,
// the entered PIN out, nothing when the user cancelled.
using PinPrompt = std::function<std::optional<std::string>(const std::string& target)>;
// The application's certificate chooser: PEM texts in, the chosen one out,
// nothing when the user cancelled.
using CertificateChooser =
    std::function<std::optional<std::string>(const std::vector<std::string>& pems)>;

// Registers the application's dialogs; an empty function answers "cancelled".
// Until the application registers them both answer "cancelled".
void setDialogBridges(PinPrompt pinPrompt, CertificateChooser certificateChooser);

// Asks for a PIN for target. True with the PIN in pin; false when cancelled
// (pin unchanged). context is the signer's and not used.
bool askPIN(const std::string& target, std::intptr_t context, SecretText& pin);

// Offers the PEM texts, in the order given, for a choice. True with the chosen
// PEM in chosen; false when cancelled (chosen unchanged).
bool chooseCertificate(const std::vector<std::string>& pems, std::intptr_t context,
                       std::string& chosen);

}  // namespace esign
