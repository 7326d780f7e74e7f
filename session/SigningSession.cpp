/*
 * Holds the locked parts of a session's state: loading the "esign:" payload, and keeping track of
 * documents and whitelist hosts. Each method holds mutex_ for its whole body and returns copies,
 * so a reader on another thread never sees a field while it is being written.
 */
#include "session/SigningSession.h"

#include "platform/Json.h"

namespace qb {

namespace {

// A text member that is a string without NUL characters; a NUL would make the
// text read differently by the URL parser and the service.
std::optional<std::string> plainText(const JsonValue& obj, const char* name) {
    auto text = jsonText(obj, name);
    // The NUL check is needed because a JSON string can carry an escaped NUL inside a std::string.
    if (text && text->find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

}  // namespace

bool SigningSession::loadUrlJson(const std::string& json) {
    // Parsing does not touch the session, so it runs before the lock is taken.
    auto doc = parseJson(json);
    std::lock_guard<std::mutex> lock(mutex_);
    // loaded_ is set before any check, so even a payload that will not parse ends isIdle.
    loaded_ = true;
    if (!doc || !doc->IsObject())
        return false;

    auto url = plainText(*doc, "sessionUrl");
    auto id = plainText(*doc, "sessionId");
    // Each value is stored even when the other is missing or empty, so a refused payload can still
    // leave partial fields. mode keeps its default when the payload has none, and it goes through
    // jsonText rather than plainText.
    if (url)
        sessionUrl_ = *url;
    if (id)
        sessionId_ = *id;
    if (auto mode = jsonText(*doc, "mode"))
        mode_ = std::move(*mode);
    return url && id && !url->empty() && !id->empty();
}

bool SigningSession::isIdle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The session stops being idle either when a payload is loaded or when a session id is set
    // through setSessionId.
    return !loaded_ && sessionId_.empty();
}

std::vector<std::string> SigningSession::documentIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return documentIds_;
}

std::map<std::string, Document> SigningSession::documents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return documents_;
}

std::optional<Document> SigningSession::document(const std::string& documentId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(documentId);
    if (it == documents_.end())
        return std::nullopt;
    return it->second;
}

void SigningSession::addDocument(Document doc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated identifier is appended again while its map entry is replaced, so both places in
    // the order name the later document.
    documentIds_.push_back(doc.documentId);
    // The key is copied first so that it never depends on a document that is being moved.
    std::string key = doc.documentId;
    documents_[key] = std::move(doc);
}

bool SigningSession::setUnsignedHash(const std::string& documentId, std::string hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(documentId);
    // An unknown identifier stores nothing, and the caller gets false.
    if (it == documents_.end())
        return false;
    it->second.unsignedHash = std::move(hash);
    return true;
}

bool SigningSession::setSignedHash(const std::string& documentId, std::string signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(documentId);
    if (it == documents_.end())
        return false;
    it->second.signedHash = std::move(signature);
    return true;
}

void SigningSession::appendWhiteList(const std::vector<std::string>& hosts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hosts are appended as they come, so duplicates and earlier entries are kept.
    whiteList_.insert(whiteList_.end(), hosts.begin(), hosts.end());
}

}  // namespace qb
