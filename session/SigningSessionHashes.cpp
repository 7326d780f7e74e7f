/*
 * Drives three service steps that share one pattern: set the status to ERROR, post through
 * postExchange, then let a reply handler update the session under mutex_ before it runs the
 * completion. getUnsignedHashes keeps polling while the service answers 202. postSignedHashes
 * sends one signature per listed document. postSignedHashes and cancelSession both use
 * onStatusReply, which takes whatever status the service gives.
 */
#include <set>

#include "platform/Json.h"
#include "platform/Sleep.h"
#include "session/ServiceReplies.h"
#include "session/ServiceRequests.h"
#include "session/SigningSession.h"

namespace qb {

namespace {

// How long the service may take to prepare the unsigned hashes between asks.
constexpr std::chrono::milliseconds kUnsignedHashesWait{1000};

}  // namespace

void SigningSession::getUnsignedHashes(std::function<bool()> isCanceled, Completion completion) {
    setStatus(Status::error());
    JsonDocument body = sessionIdBody(sessionId());
    postExchange(
        unsignedHashUrl(), body, std::move(completion),
        [isCanceled](SigningSession& self, const Verdict& verdict, const Completion& done) {
            self.onUnsignedHashesReply(verdict, isCanceled, done);
        });
}

void SigningSession::onUnsignedHashesReply(const Verdict& verdict,
                                           const std::function<bool()>& isCanceled,
                                           const Completion& completion) {
    // 202 means the hashes are not ready yet, so unless canceled the code waits one second and
    // asks again. A canceled poll falls through and runs the completion with the ERROR status the
    // request left.
    if (verdict.status == 202) {
        if (!(isCanceled && isCanceled())) {
            sleepFor(kUnsignedHashesWait);
            // The next request's reply runs the completion.
            getUnsignedHashes(isCanceled, completion);
            return;
        }
    } else if (verdict.status == 420) {
        takeErrorReply(verdict.json.get(), true);
    } else if (verdict.status == 200 && verdict.json) {
        // The reply is read against the ids of the documents already held.
        std::set<std::string> known;
        for (const auto& [id, doc] : documents())
            known.insert(id);
        auto reply = readUnsignedHashes(*verdict.json, sessionId(), known);
        if (reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            signedHashUrl_ = std::move(reply->signedHashUrl);
            hashAlgorithm_ = std::move(reply->hashAlgorithm);
            for (auto& [id, hash] : reply->hashes)
                documents_[id].unsignedHash = std::move(hash);
            status_ = Status::ok();
        }
    }
    if (completion)
        completion();
}

void SigningSession::postSignedHashes(Completion completion) {
    setStatus(Status::error());
    std::string id;
    std::string url;
    std::vector<std::pair<std::string, std::string>> signatures;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = sessionId_;
        url = signedHashUrl_;
        // Signatures follow the order of documentIds_; an id with no entry in documents_ is
        // skipped.
        for (const auto& documentId : documentIds_) {
            auto it = documents_.find(documentId);
            if (it != documents_.end())
                signatures.emplace_back(documentId, it->second.signedHash);
        }
    }
    JsonDocument body = signedHashesBody(id, signatures);
    postExchange(url, body, std::move(completion),
                 [](SigningSession& self, const Verdict& verdict, const Completion& done) {
                     self.onStatusReply(verdict, done);
                 });
}

void SigningSession::cancelSession(Completion completion) {
    setStatus(Status::error());
    JsonDocument body = cancelBody(sessionId());
    postExchange(sessionUrl(), body, std::move(completion),
                 [](SigningSession& self, const Verdict& verdict, const Completion& done) {
                     self.onStatusReply(verdict, done);
                 });
}

void SigningSession::onStatusReply(const Verdict& verdict, const Completion& completion) {
    if (verdict.status == 420) {
        // false: after these steps no further data is expected, so an OK code in an error reply
        // may stand.
        takeErrorReply(verdict.json.get(), false);
    } else if (verdict.status == 200 && verdict.json) {
        if (auto status = readStatusReply(*verdict.json, sessionId()))
            setStatus(std::move(*status));
    }
    if (completion)
        completion();
}

}  // namespace qb
