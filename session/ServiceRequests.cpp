/*
 * Builds the JSON bodies sent to the signing service. Every body starts from sessionIdBody, and
 * the other builders add their own members using the allocator of that same document.
 */
#include "session/ServiceRequests.h"

#include "platform/Json.h"

namespace qb {

JsonDocument sessionIdBody(const std::string& sessionId) {
    JsonDocument body(rapidjson::kObjectType);
    body.AddMember("sessionId", jsonString(sessionId, body.GetAllocator()), body.GetAllocator());
    return body;
}

JsonDocument certificateBody(const std::string& sessionId, const std::string& certificate) {
    JsonDocument body = sessionIdBody(sessionId);
    body.AddMember("certificate", jsonString(certificate, body.GetAllocator()),
                   body.GetAllocator());
    return body;
}

JsonDocument signedHashesBody(const std::string& sessionId,
                              const std::vector<std::pair<std::string, std::string>>& signatures) {
    JsonDocument body = sessionIdBody(sessionId);
    // All values are allocated from the body's allocator. PushBack and AddMember move e and list
    // into the body, leaving them null, so neither is reused after it is added.
    auto& a = body.GetAllocator();
    JsonValue list(rapidjson::kArrayType);
    // Reserving once avoids growing the array as signatures are appended.
    list.Reserve(static_cast<rapidjson::SizeType>(signatures.size()), a);
    for (const auto& [id, signature] : signatures) {
        JsonValue e(rapidjson::kObjectType);
        e.AddMember("documentId", jsonString(id, a), a);
        e.AddMember("signedHash", jsonString(signature, a), a);
        list.PushBack(e, a);
    }
    body.AddMember("signedHashes", list, a);
    return body;
}

JsonDocument cancelBody(const std::string& sessionId) {
    JsonDocument body = sessionIdBody(sessionId);
    body.AddMember("cancel", true, body.GetAllocator());
    return body;
}

}  // namespace qb
