#pragma once

#include "platform/HttpClient.h"

namespace qb {

// A failed transfer as the services' clients report it: its description (and
// the lower layer's detail, when there is one) logged on one line, then shown
// in the error alert unless the user cancelled the request.
void reportHttpError(const HttpError& error);

}  // namespace qb
