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

// The modal identity chooser of the store provider, which the application
// supplies at start-up and tests script; it runs on the main thread. It answers
// the index of the identity chosen with the default button, and nothing for
// any other way out. Alerts go through MessageBox.
using IdentityChooser = std::function<std::optional<std::size_t>(const IdentityChooserRequest&)>;

// Unset (the default): there is no chooser, and choosing fails.
void setIdentityChooser(IdentityChooser chooser);
IdentityChooser identityChooser();

}  // namespace qb
