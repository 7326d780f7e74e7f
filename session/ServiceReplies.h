#pragma once

// Readers of the signing service's JSON replies. Each takes the parsed reply of
// an HTTP 200 and answers what it carries, or nothing when the reply cannot be
// used: not an object, no text "sessionId" or another session's, or without
// something the session's next step needs. Optional text members that are
// missing or of another type read as empty text; they never make a reply
// unusable.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "certificates/Filter.h"
#include "platform/Json.h"
#include "session/Document.h"
#include "session/Status.h"

namespace qb {

// What a usable session-data reply fills, by the session's mode.
struct SessionData {
    std::string version;
    std::string spName;
    std::string message;
    std::string certificateUrl;
    std::vector<Filter> filters;
    std::string signedHashUrl;
    std::string certificate;  // CR LF line ends
    std::string hashAlgorithm;
    std::vector<Document> documents;  // in reply order; an identifier may stand twice
    std::string stateUrl;
};

std::optional<SessionData> readSessionData(const JsonValue& reply, const std::string& sessionId,
                                           const std::string& mode);

// The reply to a posted certificate. In "SELECT_CERTIFICATE" the service's
// status; in the other modes "OK" with the address of the unsigned hashes,
// whatever "code" the reply holds.
struct CertificateReply {
    Status status;
    std::string unsignedHashUrl;
};

std::optional<CertificateReply> readCertificateReply(const JsonValue& reply,
                                                     const std::string& sessionId,
                                                     const std::string& mode);

// The unsigned hashes for the documents the session knows. Usable only when
// every known document gets a hash it can sign under a known algorithm.
struct UnsignedHashes {
    std::string signedHashUrl;
    std::string hashAlgorithm;
    std::vector<std::pair<std::string, std::string>> hashes;  // documentId, hash
};

std::optional<UnsignedHashes> readUnsignedHashes(const JsonValue& reply,
                                                 const std::string& sessionId,
                                                 const std::set<std::string>& documentIds);

// The service's verdict on signed hashes or a cancellation.
std::optional<Status> readStatusReply(const JsonValue& reply, const std::string& sessionId);

// The state code; empty text when the reply has none.
std::optional<std::string> readStateReply(const JsonValue& reply, const std::string& sessionId);

// One certificate filter, read leniently: members of a wrong type set no
// constraint.
Filter readFilter(const JsonValue& object);

// A hash the service may ask us to sign: non-empty strict base64.
bool isSignableHash(const std::string& hash);
// One of the four digest identifiers the service may name. The empty
// identifier (raw bytes without a digest) is not one of them.
bool isServiceHashAlgorithm(const std::string& oid);

// Every CR and LF removed.
std::string withoutLineBreaks(const std::string& text);
// Every CR removed, then every LF made CR LF.
std::string withCrLfLineEnds(const std::string& text);

}  // namespace qb
