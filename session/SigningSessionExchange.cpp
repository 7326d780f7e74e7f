#include "platform/Json.h"
#include "platform/Log.h"
#include "session/SigningSession.h"

namespace qb {

void SigningSession::postExchange(const std::string& url, const JsonValue& body,
                                  Completion completion, ExchangeReply onReply) {
    // The reply handler keeps the session alive until the reply is in.
    auto self = weak_from_this().lock();
    if (!self) {
        writeLog("request not sent: the session has no owner");
        if (completion)
            completion();
        return;
    }
    sendPostRequest(false, url, body, completion,
                    [self, onReply = std::move(onReply), completion](const Verdict& verdict) {
                        onReply(*self, verdict, completion);
                    });
}

}  // namespace qb
