/*
 * Downloads the list of allowed service hosts and adds it to the session. downloadWhiteList
 * targets the deployment's white-list host and passes the session URL's host as the server query
 * item. sendGetRequest runs the GET on a worker. appendWhiteList adds the hosts only from a 200
 * reply whose body is an array made up entirely of texts. Every path, failing ones included, ends
 * by telling the window that the white list is loaded.
 */
#include "platform/Deployment.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Workers.h"
#include "session/ReplyJudge.h"
#include "session/SessionWindow.h"
#include "session/SigningSession.h"
#include "session/URLHelper.h"

namespace qb {

namespace {

bool onlyOk(int status) {
    return status == 200;
}

}  // namespace

void SigningSession::downloadWhiteList(std::shared_ptr<SessionWindow> window) {
    std::optional<std::string> host;
    // A session URL that does not parse, or has no host or an empty host, leaves host unset in the
    // query item.
    if (auto url = Url::parse(sessionUrl()); url && url->host && !url->host->empty()) {
        host = *url->host;
    }
    const std::string endpoint =
        "https://" + Deployment::current()->whiteListHost + "/whitelist/whitelist.json";
    sendGetRequest(true, endpoint, {QueryItem{"server", host}}, std::move(window));
}

void SigningSession::sendGetRequest(bool tarnwickWebServerCertificateExpected,
                                    const std::string& urlText,
                                    const std::vector<QueryItem>& queryItems,
                                    std::shared_ptr<SessionWindow> window) {
    // Wrapping the window's notice in one callable lets every exit, early or from the worker,
    // report the end the same way; a null window is allowed.
    Completion whiteListLoaded = [window] {
        if (window)
            window->whiteListLoaded();
    };
    auto url = Url::parse(urlText);
    if (url)
        url->setQueryItems(queryItems);
    if (!url || !httpRequestUrl(*url)) {
        MessageBox::show("Bad URL!");
        whiteListLoaded();
        return;
    }
    // The worker holds a strong reference, so the session outlives the request.
    auto self = weak_from_this().lock();
    if (!self) {
        writeLog("whitelist not requested: the session has no owner");
        whiteListLoaded();
        return;
    }
    HttpRequest request = serviceRequest(*url);
    request.method = "GET";

    bool started = startWorker([self, request = std::move(request),
                                tarnwickWebServerCertificateExpected, whiteListLoaded]() mutable {
        URLHelper helper(tarnwickWebServerCertificateExpected);
        request.delegate = &helper;
        HttpReply reply = performHttpRequest(request);
        validateWhiteListResponse(reply, [&](const Verdict& verdict) {
            self->appendWhiteList(verdict, whiteListLoaded);
        });
    });
    if (!started) {
        writeLog("request not sent: the program is ending");
        whiteListLoaded();
    }
}

void SigningSession::validateWhiteListResponse(const HttpReply& reply,
                                               const ReplyHandler& replyHandler) {
    // Only 200 counts as a service answer here, unlike the POST path, which also accepts 202 and
    // 420.
    judgeReply(reply, onlyOk, replyHandler);
}

void SigningSession::appendWhiteList(const Verdict& verdict, const Completion& completion) {
    if (verdict.status == 200 && verdict.json && verdict.json->IsArray()) {
        std::vector<std::string> hosts;
        bool allTexts = true;
        for (const auto& entry : verdict.json->GetArray()) {
            if (!entry.IsString()) {
                allTexts = false;
                break;
            }
            hosts.emplace_back(entry.GetString(), entry.GetStringLength());
        }
        // A list with anything but texts in it is unusable as a whole.
        if (allTexts)
            appendWhiteList(hosts);
    }
    if (completion)
        completion();
}

}  // namespace qb
