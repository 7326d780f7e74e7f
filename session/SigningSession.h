#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certificates/Filter.h"
#include "session/Document.h"
#include "session/State.h"
#include "session/Status.h"

namespace qb {

namespace Mode {
inline constexpr const char* SELECT_CERTIFICATE = "SELECT_CERTIFICATE";
inline constexpr const char* SELECT_CERTIFICATE_AND_SIGN = "SELECT_CERTIFICATE_AND_SIGN";
inline constexpr const char* SIGN = "SIGN";
inline constexpr const char* TEST = "TEST";
}  // namespace Mode

// One signing session of the signing service. Reply handlers write it on the
// HTTP client's threads while the window and the signing thread read it, so
// every field is read and written under the session's lock; readers get copies.
class SigningSession : public std::enable_shared_from_this<SigningSession> {
  public:
    SigningSession() = default;
    SigningSession(const SigningSession&) = delete;
    SigningSession& operator=(const SigningSession&) = delete;
    virtual ~SigningSession() = default;

    // Reads the decoded "esign:" payload. True when it is a JSON object with a
    // non-empty text "sessionUrl" and "sessionId"; anything else is a payload the
    // URL entry must reject. Whatever the payload, the session no longer counts
    // as idle afterwards.
    bool loadUrlJson(const std::string& json);

    // A fresh session waiting for a payload.
    bool isIdle() const;

#define QB_SESSION_FIELD(Type, name, Setter)      \
    Type name() const {                           \
        std::lock_guard<std::mutex> lock(mutex_); \
        return name##_;                           \
    }                                             \
    void Setter(Type value) {                     \
        std::lock_guard<std::mutex> lock(mutex_); \
        name##_ = std::move(value);               \
    }
    QB_SESSION_FIELD(Status, status, setStatus)
    QB_SESSION_FIELD(State, state, setState)
    QB_SESSION_FIELD(std::string, sessionUrl, setSessionUrl)
    QB_SESSION_FIELD(std::string, certificateUrl, setCertificateUrl)
    QB_SESSION_FIELD(std::string, unsignedHashUrl, setUnsignedHashUrl)
    QB_SESSION_FIELD(std::string, signedHashUrl, setSignedHashUrl)
    QB_SESSION_FIELD(std::string, getStateUrl, setGetStateUrl)
    QB_SESSION_FIELD(std::string, sessionId, setSessionId)
    QB_SESSION_FIELD(std::string, mode, setMode)
    QB_SESSION_FIELD(std::string, version, setVersion)
    QB_SESSION_FIELD(std::string, spName, setSpName)
    QB_SESSION_FIELD(std::string, message, setMessage)
    QB_SESSION_FIELD(std::vector<Filter>, filters, setFilters)
    QB_SESSION_FIELD(std::string, certificate, setCertificate)
    QB_SESSION_FIELD(std::string, hashAlgorithm, setHashAlgorithm)
    QB_SESSION_FIELD(std::vector<std::string>, whiteList, setWhiteList)
#undef QB_SESSION_FIELD

    // Documents in the order of the service's list; an identifier listed twice
    // appears twice and names the later document.
    std::vector<std::string> documentIds() const;
    std::map<std::string, Document> documents() const;
    std::optional<Document> document(const std::string& documentId) const;
    // Appends the identifier and stores the document under it.
    void addDocument(Document doc);
    // False when no document has this identifier.
    bool setUnsignedHash(const std::string& documentId, std::string hash);
    bool setSignedHash(const std::string& documentId, std::string signature);
    void appendWhiteList(const std::vector<std::string>& hosts);

  private:
    mutable std::mutex mutex_;
    bool loaded_ = false;
    Status status_;
    State state_;
    std::string sessionUrl_;
    std::string certificateUrl_;
    std::string unsignedHashUrl_;
    std::string signedHashUrl_;
    std::string getStateUrl_;
    std::string sessionId_;
    std::string mode_ = Mode::SELECT_CERTIFICATE_AND_SIGN;
    std::string version_;
    std::string spName_;
    std::string message_;
    std::vector<Filter> filters_;
    std::string certificate_;
    std::string hashAlgorithm_;
    std::vector<std::string> documentIds_;
    std::map<std::string, Document> documents_;
    std::vector<std::string> whiteList_;
};

}  // namespace qb
