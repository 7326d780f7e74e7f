#pragma once

// The JSON bodies of the requests to the signing service.
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

namespace qb {

// {"sessionId"}: the session data, the unsigned hashes and the state.
rapidjson::Document sessionIdBody(const std::string& sessionId);
// {"sessionId", "certificate"}
rapidjson::Document certificateBody(const std::string& sessionId, const std::string& certificate);
// {"sessionId", "signedHashes": [{"documentId", "signedHash"}, ...]} in the given order.
rapidjson::Document signedHashesBody(
    const std::string& sessionId,
    const std::vector<std::pair<std::string, std::string>>& signatures);
// {"sessionId", "cancel": true}
rapidjson::Document cancelBody(const std::string& sessionId);

}  // namespace qb
