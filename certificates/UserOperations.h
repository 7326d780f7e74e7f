#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// One identity as the identity chooser shows it.
struct IdentityChoice {
    std::string certificatePem;  // canonical PEM
    std::string tokenName;       // where the key lives
};

// What the identity chooser is asked to show. Texts marked as keys are looked
// up in the string table "Main" (a missing key shows as it is).
struct IdentityChooserRequest {
    std::string message;               // key: "Please, select certificate!"
    std::string alternateButtonTitle;  // key: "Cancel"
    std::string defaultButtonTitle;    // shown as it is: "OK"
    std::vector<IdentityChoice> identities;
};

// What the user sees of the certificate providers. The application supplies
// the real dialogs at start-up; tests supply scripted ones. Each runs modally
// on the main thread and returns when the user has closed it, whatever thread
// called it.
struct UserOperations {
    // An alert with a message key of the table "Main".
    std::function<void(const std::string& message)> showMessage;
    // An alert built from an error of the certificate store: its description.
    std::function<void(const std::string& description)> showError;
    // The modal identity chooser: the index of the identity chosen with the
    // default button, nothing for any other way out. Unset: there is no chooser.
    std::function<std::optional<std::size_t>(const IdentityChooserRequest& request)> chooseIdentity;
};

void setUserOperations(UserOperations operations);
// A copy of the current operations; unset members do nothing.
UserOperations userOperations();

}  // namespace qb
