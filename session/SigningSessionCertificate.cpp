/*
 * Posts the session's certificate to the service and folds the reply back into the session. The
 * status is set to ERROR before sending. Only a 200 reply that readCertificateReply accepts
 * replaces the status, and also the unsigned-hash URL when the reply gives one.
 */
#include "platform/Json.h"
#include "session/ServiceReplies.h"
#include "session/ServiceRequests.h"
#include "session/SigningSession.h"

namespace qb {

void SigningSession::postCertificate(Completion completion) {
    setStatus(Status::error());
    JsonDocument body = certificateBody(sessionId(), certificate());
    postExchange(certificateUrl(), body, std::move(completion),
                 [](SigningSession& self, const Verdict& verdict, const Completion& done) {
                     self.onCertificateReply(verdict, done);
                 });
}

void SigningSession::onCertificateReply(const Verdict& verdict, const Completion& completion) {
    // In select-certificate mode no later data is needed, so an OK code in a 420 reply may stand;
    // in other modes takeErrorReply turns it into ERROR.
    const bool selectOnly = mode() == Mode::SELECT_CERTIFICATE;
    if (verdict.status == 420) {
        takeErrorReply(verdict.json.get(), !selectOnly);
    } else if (verdict.status == 200 && verdict.json) {
        auto reply = readCertificateReply(*verdict.json, sessionId(), mode());
        if (reply) {
            std::lock_guard<std::mutex> lock(mutex_);
            // An empty URL in the reply keeps the one already stored.
            if (!reply->unsignedHashUrl.empty())
                unsignedHashUrl_ = std::move(reply->unsignedHashUrl);
            status_ = std::move(reply->status);
        }
    }
    if (completion)
        completion();
}

}  // namespace qb
