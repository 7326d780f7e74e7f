#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certificates/Filter.h"
#include "platform/HttpClient.h"
#include "platform/Json.h"
#include "platform/Url.h"
#include "platform/Verdict.h"
#include "session/Document.h"
#include "session/State.h"
#include "session/Status.h"

namespace qb {

class SessionWindow;
class SigningProvider;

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
    struct Token {};

  public:
    // Requests keep the session alive through shared_from_this, so a session
    // is only ever made owned by a shared_ptr.
    static std::shared_ptr<SigningSession> create() {
        return std::make_shared<SigningSession>(Token{});
    }
    explicit SigningSession(Token) {}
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

    // Service transport. A completion is bound by the caller to what it needs;
    // a reply handler reads the verdict and ends by running the completion (or
    // by sending the next request).
    using Completion = std::function<void()>;
    using ReplyHandler = std::function<void(const Verdict&)>;

    // Posts body as JSON to url on a worker thread of its own, after checking
    // locally that url is https and its host is on whiteList. A local failure
    // is shown ("Bad URL!", "Non-secure protocol!", "Invalid server!", or the
    // error alert for a body that cannot be written) and then the completion
    // runs on the caller's thread before this returns. Otherwise the request's
    // thread runs validateResponse, the handler and, from it, the completion.
    void sendPostRequest(bool tarnwickWebServerCertificateExpected, const std::string& url,
                         const JsonValue& body, Completion completion, ReplyHandler replyHandler);
    // How long a request to the signing or whitelist service may stay idle
    // before it fails with a time-out: 60 seconds; tests shorten it.
    static std::chrono::seconds idleTimeout();
    static void setIdleTimeout(std::chrono::seconds timeout);
    // Judges a reply of the signing service (statuses 200, 202 and 420) and
    // calls the handler exactly once.
    static void validateResponse(const HttpReply& reply, const ReplyHandler& replyHandler);
    // Takes the status from a 420 reply of this session; anything else, also a
    // reply that is not an object or lacks a text "sessionId" or "code",
    // changes nothing.
    void updateStatus(const JsonValue* json);

    // Proxy whitelist. Downloads the hosts that this session may post to,
    // naming the host of sessionUrl, from the whitelist service of the
    // deployment, whose server must chain to a pinned root key. Ends in the
    // window's whiteListLoaded, also when the request cannot be sent. The
    // session must be owned by a shared_ptr.
    void downloadWhiteList(std::shared_ptr<SessionWindow> window);
    void sendGetRequest(bool tarnwickWebServerCertificateExpected, const std::string& url,
                        const std::vector<QueryItem>& queryItems,
                        std::shared_ptr<SessionWindow> window);
    // As validateResponse, with 200 the only accepted status.
    static void validateWhiteListResponse(const HttpReply& reply, const ReplyHandler& replyHandler);
    // Appends the hosts of a 200 reply that is an array of texts, then runs
    // the completion in every case.
    void appendWhiteList(const Verdict& verdict, const Completion& completion);

    // Exchanges with the signing service. Each sets status to "ERROR", sends
    // its request and runs its completion exactly once, on the request's
    // thread (or on the caller's after a local refusal). A reply that lacks
    // what the next step needs leaves the status "ERROR". A session that no
    // shared_ptr owns sends nothing and only runs the completion.
    using StateChanged = std::function<void(const std::string& code)>;

    // The session data, read by mode.
    void getSession(Completion completion);
    // The chosen certificate. In "SELECT_CERTIFICATE" the status is the
    // service's; otherwise "OK" with unsignedHashUrl, whatever "code" the
    // reply names.
    void postCertificate(Completion completion);
    // The unsigned hashes, asked for again a second after each HTTP 202 until
    // another reply comes or isCanceled answers true at a 202.
    void getUnsignedHashes(std::function<bool()> isCanceled, Completion completion);
    // The documents' signatures in the order of documentIds().
    void postSignedHashes(Completion completion);
    void cancelSession(Completion completion);
    // Follows the service's state every two seconds, reporting each state,
    // until it is "FINISHED", isCanceled answers true after a reply, or a
    // request fails.
    void getState(std::function<bool()> isCanceled, StateChanged stateChanged,
                  Completion completion);

    // The exchanges' reply handlers.
    void onSessionReply(const Verdict& verdict, const Completion& completion);
    void onCertificateReply(const Verdict& verdict, const Completion& completion);
    void onUnsignedHashesReply(const Verdict& verdict, const std::function<bool()>& isCanceled,
                               const Completion& completion);
    void onStatusReply(const Verdict& verdict, const Completion& completion);
    void onStateReply(const Verdict& verdict, const std::function<bool()>& isCanceled,
                      const StateChanged& stateChanged, const Completion& completion);

    // Signs the documents' unsigned hashes in the order of documentIds() and
    // stores each signature in its document. True when every document got one;
    // on false no signature is stored. A batch provider is asked first; one
    // that answers -1 is driven hash by hash, with isCanceled read before each
    // hash and progressStep called after each signature. Hashes that are not
    // base64 digests of a known algorithm are never handed to the provider:
    // the status becomes "ERROR" and the result false.
    bool signDocumentHashes(SigningProvider& provider, const std::function<bool()>& isCanceled,
                            const std::function<void()>& progressStep);

  private:
    using ExchangeReply =
        std::function<void(SigningSession& self, const Verdict& verdict, const Completion& done)>;
    // Sends one request of an exchange with pinning off; onReply gets the
    // verdict with the session kept alive.
    void postExchange(const std::string& url, const JsonValue& body, Completion completion,
                      ExchangeReply onReply);
    // updateStatus for an HTTP 420 reply; when the exchange needs data, a
    // reply that says "OK" still leaves "ERROR".
    void takeErrorReply(const JsonValue* json, bool needsData);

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
