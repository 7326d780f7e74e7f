#pragma once

#include "platform/MessageBox.h"

namespace qb {

// Runs one alert as a modal message box with a single OK button and returns
// when it is closed; on the GUI thread (MessageBox hops there). Its texts are
// shown as plain text.
void presentAlert(const Alert& alert);

}  // namespace qb
