/*
 * Applies the checks every service reply goes through and passes exactly one Verdict to the
 * handler. Only a reply that passes the status test, starts its content type with application/json
 * and parses as JSON carries a document. Every earlier exit passes a Verdict without one.
 * serviceRequest builds the base request that both services' calls start from.
 */
#include "session/ReplyJudge.h"

#include "platform/Deployment.h"
#include "platform/HttpErrorReport.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Preferences.h"
#include "session/UserAgent.h"

namespace qb {

namespace {

// Because an empty handler is skipped here, a caller may pass an empty handler when it only wants
// the logging and the error display.
void hand(const SigningSession::ReplyHandler& handler, Verdict verdict) {
    if (handler)
        handler(verdict);
}

}  // namespace

void judgeReply(const HttpReply& reply, bool (*acceptedStatus)(int),
                const SigningSession::ReplyHandler& handler) {
    if (reply.error) {
        reportHttpError(*reply.error);
        hand(handler, Verdict{});
        return;
    }
    if (preferences()->boolValue("logging.HTTPResponses") && isAsciiText(reply.body)) {
        // The service's text stays within its one line, NUL bytes included.
        writeLog("content:\n%s", excerptForLog(reply.body).c_str());
    }
    const int status = reply.status;
    if (!acceptedStatus(status)) {
        writeLog("invalid HTTP status code: %d", status);
        hand(handler, Verdict{status, nullptr});
        return;
    }
    auto contentType = reply.header("Content-Type");
    // A reply with no Content-Type header is refused without a log line, unlike one whose type is
    // wrong.
    if (!contentType) {
        hand(handler, Verdict{status, nullptr});
        return;
    }
    // This is a prefix test, so "application/json; charset=utf-8" passes while "text/json" is
    // refused.
    if (contentType->rfind("application/json", 0) != 0) {
        writeLog("invalid content type: %s", escapeForLog(*contentType).c_str());
        hand(handler, Verdict{status, nullptr});
        return;
    }
    JsonError error;
    auto json = parseJson(reply.body, &error);
    if (!json) {
        // A body that will not parse is shown to the user, and is also passed on without a
        // document.
        MessageBox::showError(error.description, error.detail);
        hand(handler, Verdict{status, nullptr});
        return;
    }
    hand(handler, Verdict{status, std::move(json)});
}

HttpRequest serviceRequest(const Url& url) {
    HttpRequest request;
    request.url = url;
    // The timeout is copied when the request is built, so a later setIdleTimeout does not change a
    // request already made.
    request.idleTimeout = SigningSession::idleTimeout();
    request.headers.push_back({"User-Agent", userAgent()});
    request.extraCaBundle = Deployment::current()->extraCaBundle;
    return request;
}

}  // namespace qb
