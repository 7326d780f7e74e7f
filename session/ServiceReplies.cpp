#include "session/ServiceReplies.h"

#include <memory>

#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

const rapidjson::Value* member(const rapidjson::Value& obj, const char* name) {
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::optional<std::string> optionalText(const rapidjson::Value& obj, const char* name) {
    const rapidjson::Value* v = member(obj, name);
    if (!v || !v->IsString())
        return std::nullopt;
    return std::string(v->GetString(), v->GetStringLength());
}

std::string text(const rapidjson::Value& obj, const char* name) {
    return optionalText(obj, name).value_or(std::string());
}

// A JSON boolean, or the number 0 or 1, as the service may write flags.
std::optional<bool> flag(const rapidjson::Value& obj, const char* name) {
    const rapidjson::Value* v = member(obj, name);
    if (!v)
        return std::nullopt;
    if (v->IsBool())
        return v->GetBool();
    if (v->IsNumber()) {
        double d = v->GetDouble();
        if (d == 0)
            return false;
        if (d == 1)
            return true;
    }
    return std::nullopt;
}

// The reply is an object of this session.
bool isOwnReply(const rapidjson::Value& reply, const std::string& sessionId) {
    if (!reply.IsObject())
        return false;
    auto id = optionalText(reply, "sessionId");
    return id && *id == sessionId;
}

KeyUsage readKeyUsage(const rapidjson::Value& obj) {
    KeyUsage ku;
    ku.digitalSignature = flag(obj, "digitalSignature");
    ku.nonRepudiation = flag(obj, "nonRepudiation");
    ku.keyEncipherment = flag(obj, "keyEncipherment");
    ku.dataEncipherment = flag(obj, "dataEncipherment");
    ku.keyAgreement = flag(obj, "keyAgreement");
    ku.keyCertSign = flag(obj, "keyCertSign");
    ku.cRLSign = flag(obj, "cRLSign");
    ku.encipherOnly = flag(obj, "encipherOnly");
    ku.decipherOnly = flag(obj, "decipherOnly");
    return ku;
}

}  // namespace

std::string withoutLineBreaks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

std::string withCrLfLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool isSignableHash(const std::string& hash) {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    esign::base64Decode(hash, bytes, length);
    return length > 0;
}

bool isServiceHashAlgorithm(const std::string& oid) {
    const esign::HashAlgorithm* algorithm = esign::findHashAlgorithm(oid);
    return algorithm && algorithm->kind != esign::HashKind::NONE;
}

Filter readFilter(const rapidjson::Value& object) {
    Filter f;
    if (const rapidjson::Value* ku = member(object, "keyUsage"); ku && ku->IsObject())
        f.keyUsage = readKeyUsage(*ku);
    f.hasQCStatement = flag(object, "hasQCStatement");
    f.hasQCCompliance = flag(object, "hasQCCompliance");
    f.hasQCQSCD = flag(object, "hasQCQSCD");
    f.qcType = optionalText(object, "qcType");
    f.fingerprint = optionalText(object, "fingerprint");
    f.serialNumber = optionalText(object, "serialNumber");
    const rapidjson::Value* akis = member(object, "acceptedAuthorityKeyIdentifiers");
    if (akis && akis->IsArray()) {
        std::vector<AuthorityKeyIdentifier> list;
        for (const auto& e : akis->GetArray()) {
            if (!e.IsObject())
                continue;
            AuthorityKeyIdentifier aki;
            aki.keyIdentifier = optionalText(e, "keyIdentifier");
            aki.authorityCertIssuer = optionalText(e, "authorityCertIssuer");
            aki.authorityCertSerialNumber = optionalText(e, "authorityCertSerialNumber");
            list.push_back(std::move(aki));
        }
        f.acceptedAuthorityKeyIdentifiers = std::move(list);
    }
    return f;
}

std::optional<SessionData> readSessionData(const rapidjson::Value& reply,
                                           const std::string& sessionId, const std::string& mode) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    SessionData data;
    data.version = text(reply, "version");
    data.spName = text(reply, "SPName");
    data.message = text(reply, "message");

    const bool sign = mode == Mode::SIGN;
    const bool chooses =
        mode == Mode::SELECT_CERTIFICATE || mode == Mode::SELECT_CERTIFICATE_AND_SIGN;
    const bool signs = sign || mode == Mode::SELECT_CERTIFICATE_AND_SIGN;

    if (chooses) {
        // Without it the chosen certificate could not be posted.
        data.certificateUrl = text(reply, "certificateUrl");
        if (data.certificateUrl.empty())
            return std::nullopt;
        if (const rapidjson::Value* filters = member(reply, "filters");
            filters && filters->IsArray()) {
            for (const auto& e : filters->GetArray()) {
                if (e.IsObject())
                    data.filters.push_back(readFilter(e));
            }
        }
    }
    if (signs) {
        if (sign) {
            data.signedHashUrl = text(reply, "signedHashUrl");
            data.certificate = withCrLfLineEnds(text(reply, "certificate"));
            data.hashAlgorithm = text(reply, "hashAlgorithm");
            if (data.signedHashUrl.empty() || !isServiceHashAlgorithm(data.hashAlgorithm))
                return std::nullopt;
        }
        const rapidjson::Value* docs = member(reply, "documents");
        if (!docs || !docs->IsArray())
            return std::nullopt;
        for (const auto& e : docs->GetArray()) {
            if (!e.IsObject())
                continue;
            auto id = optionalText(e, "documentId");
            if (!id)
                return std::nullopt;
            Document doc;
            doc.documentId = *id;
            doc.name = text(e, "name");
            doc.downloadUrl = optionalText(e, "downloadUrl");
            if (sign) {
                auto hash = optionalText(e, "unsignedHash");
                if (!hash)
                    return std::nullopt;
                doc.unsignedHash = withoutLineBreaks(*hash);
                if (!isSignableHash(doc.unsignedHash))
                    return std::nullopt;
            }
            data.documents.push_back(std::move(doc));
        }
    }
    data.stateUrl = text(reply, "stateUrl");
    return data;
}

std::optional<CertificateReply> readCertificateReply(const rapidjson::Value& reply,
                                                     const std::string& sessionId,
                                                     const std::string& mode) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    auto code = optionalText(reply, "code");
    if (mode == Mode::SELECT_CERTIFICATE) {
        if (!code)
            return std::nullopt;
        return CertificateReply{Status{*code, optionalText(reply, "message")}, {}};
    }
    // A service that refuses the certificate says so with its own code; that
    // code must not pass for "OK".
    if (code && *code != "OK")
        return CertificateReply{Status{*code, optionalText(reply, "message")}, {}};
    CertificateReply out{Status::ok(), text(reply, "unsignedHashUrl")};
    if (out.unsignedHashUrl.empty())
        return std::nullopt;
    return out;
}

std::optional<UnsignedHashes> readUnsignedHashes(const rapidjson::Value& reply,
                                                 const std::string& sessionId,
                                                 const std::set<std::string>& documentIds) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    UnsignedHashes out;
    out.signedHashUrl = text(reply, "signedHashUrl");
    out.hashAlgorithm = text(reply, "hashAlgorithm");
    if (out.signedHashUrl.empty() || !isServiceHashAlgorithm(out.hashAlgorithm))
        return std::nullopt;
    const rapidjson::Value* list = member(reply, "unsignedHashes");
    if (!list || !list->IsArray())
        return std::nullopt;
    std::set<std::string> hashed;
    for (const auto& e : list->GetArray()) {
        if (!e.IsObject())
            continue;
        auto id = optionalText(e, "documentId");
        if (!id)
            return std::nullopt;
        if (!documentIds.count(*id))
            continue;
        auto hash = optionalText(e, "unsignedHash");
        if (!hash)
            return std::nullopt;
        std::string clean = withoutLineBreaks(*hash);
        if (!isSignableHash(clean))
            return std::nullopt;
        hashed.insert(*id);
        out.hashes.emplace_back(*id, std::move(clean));
    }
    // A document left without a hash would be signed over nothing.
    if (hashed.size() != documentIds.size())
        return std::nullopt;
    return out;
}

std::optional<Status> readStatusReply(const rapidjson::Value& reply, const std::string& sessionId) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    auto code = optionalText(reply, "code");
    if (!code)
        return std::nullopt;
    return Status{*code, optionalText(reply, "message")};
}

std::optional<std::string> readStateReply(const rapidjson::Value& reply,
                                          const std::string& sessionId) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    return text(reply, "code");
}

}  // namespace qb
