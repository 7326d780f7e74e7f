#include "session/ServiceRequests.h"

namespace qb {

namespace {

rapidjson::Value text(const std::string& s, rapidjson::Document::AllocatorType& a) {
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

}  // namespace

rapidjson::Document sessionIdBody(const std::string& sessionId) {
    rapidjson::Document body(rapidjson::kObjectType);
    body.AddMember("sessionId", text(sessionId, body.GetAllocator()), body.GetAllocator());
    return body;
}

rapidjson::Document certificateBody(const std::string& sessionId, const std::string& certificate) {
    rapidjson::Document body = sessionIdBody(sessionId);
    body.AddMember("certificate", text(certificate, body.GetAllocator()), body.GetAllocator());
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
        e.AddMember("documentId", text(id, a), a);
        e.AddMember("signedHash", text(signature, a), a);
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
