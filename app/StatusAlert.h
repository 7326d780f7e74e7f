#pragma once

#include "platform/MessageBox.h"
#include "session/Status.h"

namespace qb {

// The alert for a service status: "Operation canceled!" for "CANCEL", "Error
// occurred during the operation!" for "ERROR", nothing for any other code, then
// the status's message on a line of its own.
Alert statusAlert(const Status& status);
void showStatus(const Status& status);

}  // namespace qb
