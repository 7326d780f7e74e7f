/*
 * Fetches the session's data from the service and stores it in the session. getSession sets the
 * status to ERROR and posts the session id. onSessionReply reads a 420 reply as a status that may
 * not be OK. A 200 reply accepted by readSessionData fills the session's fields under mutex_ and
 * sets the status to OK.
 */
#include "platform/Json.h"
#include "session/ServiceReplies.h"
#include "session/ServiceRequests.h"
#include "session/SigningSession.h"

namespace qb {

void SigningSession::getSession(Completion completion) {
    setStatus(Status::error());
    JsonDocument body = sessionIdBody(sessionId());
    postExchange(sessionUrl(), body, std::move(completion),
                 [](SigningSession& self, const Verdict& verdict, const Completion& done) {
                     self.onSessionReply(verdict, done);
                 });
}

void SigningSession::onSessionReply(const Verdict& verdict, const Completion& completion) {
    if (verdict.status == 420) {
        takeErrorReply(verdict.json.get(), true);
    } else if (verdict.status == 200 && verdict.json) {
        auto data = readSessionData(*verdict.json, sessionId(), mode());
        if (data) {
            std::lock_guard<std::mutex> lock(mutex_);
            version_ = std::move(data->version);
            spName_ = std::move(data->spName);
            message_ = std::move(data->message);
            certificateUrl_ = std::move(data->certificateUrl);
            // Filters are appended rather than replaced, so a repeated call adds to those already
            // held.
            filters_.insert(filters_.end(), data->filters.begin(), data->filters.end());
            signedHashUrl_ = std::move(data->signedHashUrl);
            certificate_ = std::move(data->certificate);
            hashAlgorithm_ = std::move(data->hashAlgorithm);
            for (auto& doc : data->documents) {
                documentIds_.push_back(doc.documentId);
                std::string key = doc.documentId;
                // A repeated document id overwrites the earlier entry in documents_, while
                // documentIds_ then lists that id twice.
                documents_[key] = std::move(doc);
            }
            getStateUrl_ = std::move(data->stateUrl);
            status_ = Status::ok();
        }
    }
    if (completion)
        completion();
}

}  // namespace qb
