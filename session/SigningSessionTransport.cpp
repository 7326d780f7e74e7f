#include <algorithm>
#include <atomic>

#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Workers.h"
#include "session/ReplyJudge.h"
#include "session/ServiceReplies.h"
#include "session/SigningSession.h"
#include "session/URLHelper.h"

namespace qb {

namespace {

std::atomic<long> idleSeconds{60};

bool serviceStatus(int status) {
    return status == 200 || status == 202 || status == 420;
}

void refuse(const char* messageKey, const SigningSession::Completion& completion) {
    MessageBox::show(messageKey);
    if (completion)
        completion();
}

}  // namespace

void SigningSession::sendPostRequest(bool tarnwickWebServerCertificateExpected,
                                     const std::string& urlText, const JsonValue& body,
                                     Completion completion, ReplyHandler replyHandler) {
    auto url = Url::parse(urlText);
    if (!url)
        return refuse("Bad URL!", completion);
    // Exactly as written: "HTTPS" is not "https".
    if (!url->scheme || *url->scheme != "https")
        return refuse("Non-secure protocol!", completion);
    const auto hosts = whiteList();
    if (!url->host || std::find(hosts.begin(), hosts.end(), *url->host) == hosts.end()) {
        return refuse("Invalid server!", completion);
    }
    if (!httpRequestUrl(*url))
        return refuse("Bad URL!", completion);

    auto text = writeJson(body);
    if (!text) {
        MessageBox::showError("The request body cannot be written as JSON.",
                              std::string("A text in it is not valid UTF-8."));
        if (completion)
            completion();
        return;
    }
    HttpRequest request = serviceRequest(*url);
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json;charset=utf-8"});
    request.body = std::move(*text);

    bool started = startWorker([request = std::move(request), tarnwickWebServerCertificateExpected,
                                replyHandler]() mutable {
        URLHelper helper(tarnwickWebServerCertificateExpected);
        request.delegate = &helper;
        HttpReply reply = performHttpRequest(request);
        validateResponse(reply, replyHandler);
    });
    if (!started) {
        writeLog("request not sent: the program is ending");
        if (completion)
            completion();
    }
}

std::chrono::seconds SigningSession::idleTimeout() {
    return std::chrono::seconds(idleSeconds.load());
}

void SigningSession::setIdleTimeout(std::chrono::seconds timeout) {
    idleSeconds = static_cast<long>(timeout.count());
}

void SigningSession::validateResponse(const HttpReply& reply, const ReplyHandler& replyHandler) {
    judgeReply(reply, serviceStatus, replyHandler);
}

void SigningSession::updateStatus(const JsonValue* json) {
    takeErrorReply(json, false);
}

void SigningSession::takeErrorReply(const JsonValue* json, bool needsData) {
    if (!json)
        return;
    // One critical section: the reply is compared with the sessionId that the
    // status belongs to, and no reader ever sees an "OK" it may not keep.
    std::lock_guard<std::mutex> lock(mutex_);
    // The same reading as a status reply's: an object of this session with a
    // text "code".
    auto status = readStatusReply(*json, sessionId_);
    if (!status)
        return;
    // An error reply carries none of the data the next step needs, whatever
    // code it names.
    status_ = needsData && status->isOK() ? Status::error() : std::move(*status);
}

}  // namespace qb
