#pragma once

// The JSON bodies of the requests to the signing service.
#include <string>
#include <utility>
#include <vector>

#include "platform/Json.h"

namespace qb {

// {"sessionId"}: the session data, the unsigned hashes and the state.
JsonDocument sessionIdBody(const std::string& sessionId);
// {"sessionId", "certificate"}
JsonDocument certificateBody(const std::string& sessionId, const std::string& certificate);
// {"sessionId", "signedHashes": [{"documentId", "signedHash"}, ...]} in the given order.
JsonDocument signedHashesBody(const std::string& sessionId,
                              const std::vector<std::pair<std::string, std::string>>& signatures);
// {"sessionId", "cancel": true}
JsonDocument cancelBody(const std::string& sessionId);

}  // namespace qb
