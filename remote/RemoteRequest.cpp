/*
 * Shared request steps of the remote providers. remoteRequestUrl vets the URL text and alerts on
 * refusal. performRemoteRequest builds one HttpRequest from the process-wide time limit, the
 * deployment's CA bundle and the headers, sends it, and wipes what it sent. The limit is atomic so
 * that tests can change it while workers read it.
 */
#include "remote/RemoteRequest.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "esign/SecretText.h"
#include "platform/Deployment.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "session/URLHelper.h"
#include "session/UserAgent.h"

namespace qb {

namespace {

// Each request ends when it has taken this long, or stayed idle as long.
std::atomic<long long> timeLimitMs{30000};

}  // namespace

std::optional<Url> remoteRequestUrl(const std::string& text) {
    writeLog("url: %s", escapeForLog(text).c_str());
    auto url = Url::parse(text);
    if (!url) {
        MessageBox::show("Bad URL!");
        return std::nullopt;
    }
    // Exactly as written: "HTTPS" is not "https".
    if (!url->scheme || *url->scheme != "https") {
        MessageBox::show("Non-secure protocol!");
        return std::nullopt;
    }
    // A parsed https URL can still be refused by the HTTP client's own check; it gets the same
    // alert as unparsable text.
    if (!httpRequestUrl(*url)) {
        MessageBox::show("Bad URL!");
        return std::nullopt;
    }
    return url;
}

HttpReply performRemoteRequest(const std::string& method, const Url& url,
                               const std::optional<std::string>& authorization,
                               const char* contentType, std::string body,
                               const std::function<bool()>& isCanceled) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    const std::chrono::milliseconds limit = remoteRequestTimeLimit();
    // The idle bound counts whole seconds.
    request.idleTimeout =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(limit));
    request.timeLimit = limit;
    request.isCanceled = isCanceled;
    request.extraCaBundle = Deployment::current()->extraCaBundle;
    // Room for every header at once: a grown list would leave copies behind.
    request.headers.reserve(3);
    request.headers.push_back({"User-Agent", userAgent()});
    if (authorization)
        request.headers.push_back({"Authorization", *authorization});
    if (contentType) {
        request.headers.push_back({"Content-Type", contentType});
        // Without a content type the body is not sent at all.
        request.body = std::move(body);
    }
    URLHelper helper(false);
    request.delegate = &helper;
    HttpReply reply = performHttpRequest(request);
    for (HttpHeader& header : request.headers)
        esign::wipe(header.value);
    esign::wipe(request.body);
    // When no content type was given, body was never moved out and still holds its text, so it is
    // wiped here.
    esign::wipe(body);
    return reply;
}

std::chrono::milliseconds remoteRequestTimeLimit() {
    return std::chrono::milliseconds(timeLimitMs.load());
}

void setRemoteRequestTimeLimit(std::chrono::milliseconds limit) {
    timeLimitMs = limit.count();
}

}  // namespace qb
