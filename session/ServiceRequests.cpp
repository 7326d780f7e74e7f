#include "session/ServiceRequests.h"

#include "platform/Json.h"

namespace qb {

rapidjson::Document sessionIdBody(const std::string& sessionId) {
    rapidjson::Document body(rapidjson::kObjectType);
    body.AddMember("sessionId", jsonString(sessionId, body.GetAllocator()), body.GetAllocator());
    return body;
}

rapidjson::Document certificateBody(const std::string& sessionId, const std::string& certificate) {
    rapidjson::Document body = sessionIdBody(sessionId);
    body.AddMember("certificate", jsonString(certificate, body.GetAllocator()),
                   body.GetAllocator());
    return body;
}

rapidjson::Document signedHashesBody(
    const std::string& sessionId,
    const std::vector<std::pair<std::string, std::string>>& signatures) {
    rapidjson::Document body = sessionIdBody(sessionId);
    auto& a = body.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    list.Reserve(static_cast<rapidjson::SizeType>(signatures.size()), a);
    for (const auto& [id, signature] : signatures) {
        rapidjson::Value e(rapidjson::kObjectType);
        e.AddMember("documentId", jsonString(id, a), a);
        e.AddMember("signedHash", jsonString(signature, a), a);
        list.PushBack(e, a);
    }
    body.AddMember("signedHashes", list, a);
    return body;
}

rapidjson::Document cancelBody(const std::string& sessionId) {
    rapidjson::Document body = sessionIdBody(sessionId);
    body.AddMember("cancel", true, body.GetAllocator());
    return body;
}

}  // namespace qb
