#pragma once

#include "platform/HttpClient.h"
#include "platform/Verdict.h"
#include "session/SigningSession.h"

namespace qb {

// The common steps of judging a reply: a transport error is logged, shown and
// passed on as status 0; with "logging.HTTPResponses" on an ASCII body is
// logged; then the status, the content type and the JSON are checked in turn.
// The handler is called exactly once.
void judgeReply(const HttpReply& reply, bool (*acceptedStatus)(int),
                const SigningSession::ReplyHandler& handler);

// The headers and settings that every request to the signing service and the
// whitelist service shares.
HttpRequest serviceRequest(const Url& url);

}  // namespace qb
