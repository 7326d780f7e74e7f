/*
 * Reads the signing service's parsed replies into typed results for the session. Each public
 * reader first requires the reply's sessionId to match, then takes the members the next step needs
 * and answers nothing if one is missing or invalid. Optional members fall back to empty text or
 * unset optionals. readSessionData and readUnsignedHashes share the walk over document lists, the
 * signing-target check (URL plus known digest) and the hash check, which strips line breaks and
 * then requires base64. The two line-break helpers normalise hashes and the certificate text.
 */
#include "session/ServiceReplies.h"

#include <memory>

#include "esign/Encoding.h"
#include "esign/HashAlgorithm.h"
#include "platform/Json.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

std::string text(const JsonValue& obj, const char* name) {
    // A member that is missing or not a string becomes empty text, so callers cannot tell it apart
    // from an empty string.
    return jsonText(obj, name).value_or(std::string());
}

// A JSON boolean, or the number 0 or 1, as the service may write flags.
std::optional<bool> flag(const JsonValue& obj, const char* name) {
    const JsonValue* v = jsonMember(obj, name);
    if (!v)
        return std::nullopt;
    if (v->IsBool())
        return v->GetBool();
    if (v->IsNumber()) {
        // Flags are read as doubles, so 1.0 counts as true, while 2, -1 or the string "true" leave
        // the flag unset rather than false.
        double d = v->GetDouble();
        if (d == 0)
            return false;
        if (d == 1)
            return true;
    }
    return std::nullopt;
}

// The reply is an object of this session.
bool isOwnReply(const JsonValue& reply, const std::string& sessionId) {
    auto id = jsonText(reply, "sessionId");
    return id && *id == sessionId;
}

KeyUsage readKeyUsage(const JsonValue& obj) {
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

// Where the signed hashes go and the digest algorithm of the hashes: nothing
// may be signed without both.
bool readSigningTarget(const JsonValue& reply, std::string& signedHashUrl,
                       std::string& hashAlgorithm) {
    signedHashUrl = text(reply, "signedHashUrl");
    hashAlgorithm = text(reply, "hashAlgorithm");
    // Both outputs are written before the check, so on false they still hold what the reply
    // carried and the caller must discard them.
    return !signedHashUrl.empty() && isServiceHashAlgorithm(hashAlgorithm);
}

// A document's "unsignedHash": required, taken without line breaks, and only
// when it can be signed.
std::optional<std::string> readUnsignedHash(const JsonValue& element) {
    auto hash = jsonText(element, "unsignedHash");
    if (!hash)
        return std::nullopt;
    // Line breaks are removed before the check, so a hash the service wrapped across lines still
    // passes; the stripped text is what gets stored.
    std::string clean = withoutLineBreaks(*hash);
    if (!isSignableHash(clean))
        return std::nullopt;
    return clean;
}

// Calls take(documentId, element) for each element of the list that is an
// object, in order; elements of other types are skipped. False as soon as an
// object lacks a text "documentId" or take answers false.
template <typename Take>
bool eachDocument(const JsonValue& list, Take take) {
    // Calls GetArray without checking the type, so callers must first make sure list is an array,
    // as both callers do.
    for (const auto& e : list.GetArray()) {
        if (!e.IsObject())
            continue;
        auto id = jsonText(e, "documentId");
        // Short-circuits, so take is never called for an object without a text documentId.
        if (!id || !take(*id, e))
            return false;
    }
    return true;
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
    // Reserves room for about one added CR per 32 bytes; more line ends than that only cause a
    // reallocation.
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        // Dropping CR first keeps an existing CR LF from becoming CR CR LF: "a\r\nb\n" becomes
        // "a\r\nb\r\n", and a lone CR in "a\rb" gives "ab".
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
    // Only the decoded length is used: a hash is signable when the decoder reports at least one
    // byte.
    esign::base64Decode(hash, bytes, length);
    return length > 0;
}

bool isServiceHashAlgorithm(const std::string& oid) {
    const esign::HashAlgorithm* algorithm = esign::findHashAlgorithm(oid);
    // The lookup can find an entry whose kind is NONE, and that entry is refused like an unknown
    // identifier.
    return algorithm && algorithm->kind != esign::HashKind::NONE;
}

Filter readFilter(const JsonValue& object) {
    Filter f;
    // A keyUsage that is missing or not an object leaves the filter's keyUsage at its default.
    if (const JsonValue* ku = jsonMember(object, "keyUsage"); ku && ku->IsObject())
        f.keyUsage = readKeyUsage(*ku);
    f.hasQCStatement = flag(object, "hasQCStatement");
    f.hasQCCompliance = flag(object, "hasQCCompliance");
    f.hasQCQSCD = flag(object, "hasQCQSCD");
    f.qcType = jsonText(object, "qcType");
    f.fingerprint = jsonText(object, "fingerprint");
    f.serialNumber = jsonText(object, "serialNumber");
    // The list is assigned whenever the member is an array, even when it is empty or holds no
    // objects. Elements that are not objects are skipped.
    const JsonValue* akis = jsonMember(object, "acceptedAuthorityKeyIdentifiers");
    if (akis && akis->IsArray()) {
        std::vector<AuthorityKeyIdentifier> list;
        for (const auto& e : akis->GetArray()) {
            if (!e.IsObject())
                continue;
            // Each of the three members is optional, so an empty object still adds an entry with
            // all three unset.
            AuthorityKeyIdentifier aki;
            aki.keyIdentifier = jsonText(e, "keyIdentifier");
            aki.authorityCertIssuer = jsonText(e, "authorityCertIssuer");
            aki.authorityCertSerialNumber = jsonText(e, "authorityCertSerialNumber");
            list.push_back(std::move(aki));
        }
        f.acceptedAuthorityKeyIdentifiers = std::move(list);
    }
    return f;
}

std::optional<SessionData> readSessionData(const JsonValue& reply, const std::string& sessionId,
                                           const std::string& mode) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    SessionData data;
    data.version = text(reply, "version");
    data.spName = text(reply, "SPName");
    data.message = text(reply, "message");

    // For example, SIGN sets sign and signs; SELECT_CERTIFICATE_AND_SIGN sets chooses and signs;
    // SELECT_CERTIFICATE sets only chooses. TEST or any other text sets none, so only the version,
    // the names, the message and stateUrl are read.
    const bool sign = mode == Mode::SIGN;
    const bool chooses =
        mode == Mode::SELECT_CERTIFICATE || mode == Mode::SELECT_CERTIFICATE_AND_SIGN;
    const bool signs = sign || mode == Mode::SELECT_CERTIFICATE_AND_SIGN;

    if (chooses) {
        // Without it the chosen certificate could not be posted.
        data.certificateUrl = text(reply, "certificateUrl");
        if (data.certificateUrl.empty())
            return std::nullopt;
        // A filters member that is missing or not an array leaves the list empty without making
        // the reply unusable.
        if (const JsonValue* filters = jsonMember(reply, "filters");
            filters && filters->IsArray()) {
            for (const auto& e : filters->GetArray()) {
                if (e.IsObject())
                    data.filters.push_back(readFilter(e));
            }
        }
    }
    if (signs) {
        // Only SIGN takes the certificate and the signing target from the session data; in the
        // combined mode the signing target is read later, by readUnsignedHashes.
        if (sign) {
            // A missing certificate becomes empty text, and one with mixed line ends comes out
            // with CR LF throughout.
            data.certificate = withCrLfLineEnds(text(reply, "certificate"));
            if (!readSigningTarget(reply, data.signedHashUrl, data.hashAlgorithm))
                return std::nullopt;
        }
        const JsonValue* docs = jsonMember(reply, "documents");
        if (!docs || !docs->IsArray())
            return std::nullopt;
        // An empty document array is usable. In SIGN mode, one document without a signable hash
        // makes the whole reply unusable. A repeated identifier adds a second Document.
        bool usable = eachDocument(*docs, [&](const std::string& id, const JsonValue& e) {
            Document doc;
            doc.documentId = id;
            doc.name = text(e, "name");
            doc.downloadUrl = jsonText(e, "downloadUrl");
            if (sign) {
                auto hash = readUnsignedHash(e);
                if (!hash)
                    return false;
                doc.unsignedHash = std::move(*hash);
            }
            data.documents.push_back(std::move(doc));
            return true;
        });
        if (!usable)
            return std::nullopt;
    }
    // stateUrl is optional in every mode and is empty text when the reply has none.
    data.stateUrl = text(reply, "stateUrl");
    return data;
}

std::optional<CertificateReply> readCertificateReply(const JsonValue& reply,
                                                     const std::string& sessionId,
                                                     const std::string& mode) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    // This mode hands over to readStatusReply, so a reply without a text "code" is unusable here.
    if (mode == Mode::SELECT_CERTIFICATE) {
        auto status = readStatusReply(reply, sessionId);
        if (!status)
            return std::nullopt;
        return CertificateReply{std::move(*status), {}};
    }
    // In the other modes the reply's "code" is not read: services send
    // anything there along with the address, and the address decides.
    CertificateReply out{Status::ok(), text(reply, "unsignedHashUrl")};
    // Without this address the unsigned hashes could not be fetched, so its absence makes the
    // reply unusable.
    if (out.unsignedHashUrl.empty())
        return std::nullopt;
    return out;
}

std::optional<UnsignedHashes> readUnsignedHashes(const JsonValue& reply,
                                                 const std::string& sessionId,
                                                 const std::set<std::string>& documentIds) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    UnsignedHashes out;
    if (!readSigningTarget(reply, out.signedHashUrl, out.hashAlgorithm))
        return std::nullopt;
    const JsonValue* list = jsonMember(reply, "unsignedHashes");
    if (!list || !list->IsArray())
        return std::nullopt;
    // hashed counts distinct known identifiers. If known is {a, b} and the reply lists a twice,
    // the count is 1, not 2, and the reply is refused; a reply listing a, b and c passes, with c
    // ignored.
    std::set<std::string> hashed;
    bool usable = eachDocument(*list, [&](const std::string& id, const JsonValue& e) {
        // Elements for documents the session does not know are skipped without checking their
        // hash.
        if (!documentIds.count(id))
            return true;
        auto hash = readUnsignedHash(e);
        // A known document with a hash that cannot be signed makes the whole reply unusable, not
        // just that entry.
        if (!hash)
            return false;
        hashed.insert(id);
        out.hashes.emplace_back(id, std::move(*hash));
        return true;
    });
    // A document left without a hash would be signed over nothing.
    if (!usable || hashed.size() != documentIds.size())
        return std::nullopt;
    return out;
}

std::optional<Status> readStatusReply(const JsonValue& reply, const std::string& sessionId) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    // The code is required, while the message stays an empty optional when it is missing or not a
    // string.
    auto code = jsonText(reply, "code");
    if (!code)
        return std::nullopt;
    return Status{*code, jsonText(reply, "message")};
}

std::optional<std::string> readStateReply(const JsonValue& reply, const std::string& sessionId) {
    if (!isOwnReply(reply, sessionId))
        return std::nullopt;
    // Unlike readStatusReply, a missing code reads as empty text, and the reply stays usable.
    return text(reply, "code");
}

}  // namespace qb
