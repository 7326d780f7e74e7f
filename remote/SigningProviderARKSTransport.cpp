// The two requests of the ARKS provider and the judging of their replies.
#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "esign/Encoding.h"
#include "esign/SecretText.h"
#include "platform/HttpErrorReport.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Url.h"
#include "remote/ARKSLogText.h"
#include "remote/RemoteRequest.h"
#include "remote/SigningProviderARKS.h"

namespace qb {

namespace {

std::optional<SigningProviderARKS::Response> perform(
    const std::string& urlText, const char* method, const std::optional<std::string>& authorization,
    std::string body, const std::vector<std::string>& secrets,
    const std::function<bool()>& isCanceled) {
    auto url = remoteRequestUrl(urlText);
    if (!url) {
        esign::wipe(body);
        return std::nullopt;
    }
    const bool post = std::string_view(method) == "POST";
    HttpReply reply =
        performRemoteRequest(method, *url, authorization,
                             post ? "application/x-www-form-urlencoded;charset=utf-8" : nullptr,
                             std::move(body), isCanceled);
    auto response = SigningProviderARKS::parseHTTPResponse(reply, secrets);
    // A page that echoes the request would hold its secrets.
    esign::wipe(reply.body);
    return response;
}

// What an authorization text gives away, for masking: the text, its
// credentials, and the password inside basic credentials; room is made for
// further secrets, so the list never moves a secret as it grows.
std::vector<std::string> secretsOf(const std::optional<std::string>& authorization,
                                   size_t further) {
    std::vector<std::string> secrets;
    secrets.reserve(3 + further);
    if (!authorization)
        return secrets;
    secrets.push_back(*authorization);
    auto blank = authorization->find(' ');
    if (blank == std::string::npos)
        return secrets;
    std::string credentials = authorization->substr(blank + 1);
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    esign::base64Decode(credentials, bytes, length);
    secrets.push_back(std::move(credentials));
    if (length > 0) {
        std::string decoded(reinterpret_cast<const char*>(bytes.get()), length);
        OPENSSL_cleanse(bytes.get(), length);
        auto colon = decoded.find(':');
        if (colon != std::string::npos)
            secrets.push_back(decoded.substr(colon + 1));
        esign::wipe(decoded);
    }
    return secrets;
}

}  // namespace

std::string SigningProviderARKS::formBody(const std::vector<FormItem>& items) {
    // Room for the longest encoding at once: a grown body would leave a copy
    // of the PIN behind.
    size_t room = 0;
    for (const FormItem& item : items)
        room += 3 * (item.name.size() + item.value.size()) + 2;
    std::string body;
    body.reserve(room);
    for (const FormItem& item : items) {
        if (!body.empty())
            body += '&';
        // Only unreserved characters stay: a space, CR, LF, "&", "=", "+" and
        // "/" all go as escapes, so a standard form decoder gets every value
        // back exactly and a base64 value never arrives with a bare "+" or "/".
        appendPercentEncoded(body, item.name);
        body += '=';
        appendPercentEncoded(body, item.value);
    }
    return body;
}

std::optional<SigningProviderARKS::Response> SigningProviderARKS::httpGet(
    const std::string& url, const std::optional<std::string>& authorization,
    const std::function<bool()>& isCanceled) {
    std::vector<std::string> secrets = secretsOf(authorization, 0);
    auto response = perform(url, "GET", authorization, {}, secrets, isCanceled);
    for (std::string& secret : secrets)
        esign::wipe(secret);
    return response;
}

std::optional<SigningProviderARKS::Response> SigningProviderARKS::httpPostForm(
    const std::string& url, const std::optional<std::string>& authorization,
    const std::vector<FormItem>& items, const std::function<bool()>& isCanceled) {
    const auto secretItems = static_cast<size_t>(std::count_if(
        items.begin(), items.end(), [](const FormItem& item) { return item.secret; }));
    std::vector<std::string> secrets = secretsOf(authorization, 2 * secretItems);
    for (const FormItem& item : items) {
        if (item.secret) {
            secrets.push_back(item.value);
            secrets.push_back(percentEncodeComponent(item.value));
        }
    }
    auto response = perform(url, "POST", authorization, formBody(items), secrets, isCanceled);
    for (std::string& secret : secrets)
        esign::wipe(secret);
    return response;
}

SigningProviderARKS::Response SigningProviderARKS::parseHTTPResponse(
    const HttpReply& reply, const std::vector<std::string>& secrets) {
    if (reply.error) {
        reportHttpError(*reply.error);
        return Response{0, nullptr};
    }
    const int status = reply.status;
    if (status == 0) {
        writeLog("no response");
        return Response{0, nullptr};
    }
    if (status != 200 && status != 400 && status != 500) {
        writeLog("invalid HTTP status code: %d", status);
        return Response{status, nullptr};
    }
    auto contentType = reply.header("Content-Type");
    if (!contentType) {
        writeLog("no content type");
        return Response{status, nullptr};
    }
    if (contentType->rfind("application/json", 0) != 0) {
        writeLog("invalid content type: %s", escapeForLog(*contentType).c_str());
        if (contentType->rfind("text/", 0) == 0 && !reply.body.empty() && isAsciiText(reply.body)) {
            // A page from a proxy or the service may echo the request.
            writeLog("content: %s", excerptForLog(arksMaskSecrets(reply.body, secrets)).c_str());
        }
        return Response{status, nullptr};
    }
    if (reply.body.empty()) {
        writeLog("no data");
        return Response{status, nullptr};
    }
    JsonError error;
    auto json = parseJson(reply.body, &error);
    if (!json) {
        MessageBox::showError(error.description, error.detail);
        return Response{status, nullptr};
    }
    return Response{status, std::move(json)};
}

}  // namespace qb
