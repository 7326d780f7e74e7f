// The two requests of the ARKS provider and the judging of their replies.
#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "esign/Encoding.h"
#include "esign/SecretText.h"
#include "platform/Deployment.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Url.h"
#include "remote/ARKSLogText.h"
#include "remote/SigningProviderARKS.h"
#include "session/URLHelper.h"
#include "session/UserAgent.h"

namespace qb {

namespace {

// Each request ends when it stays idle this long.
constexpr std::chrono::seconds kRequestTimeout{30};

bool isAscii(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

std::optional<SigningProviderARKS::Response> perform(
    const std::string& urlText, const char* method, const std::optional<std::string>& authorization,
    std::string body, const std::vector<std::string>& secrets) {
    writeLog("url: %s", escapeForLog(urlText).c_str());
    auto url = Url::parse(urlText);
    if (!url) {
        MessageBox::show("Bad URL!");
        return std::nullopt;
    }
    // Exactly as written: "HTTPS" is not "https".
    if (!url->scheme || *url->scheme != "https") {
        MessageBox::show("Non-secure protocol!");
        return std::nullopt;
    }
    if (!httpRequestUrl(*url)) {
        MessageBox::show("Bad URL!");
        return std::nullopt;
    }

    HttpRequest request;
    request.method = method;
    request.url = *url;
    request.idleTimeout = kRequestTimeout;
    request.extraCaBundle = Deployment::current()->extraCaBundle;
    request.headers.push_back({"User-Agent", userAgent()});
    if (authorization)
        request.headers.push_back({"Authorization", *authorization});
    if (request.method == "POST") {
        request.headers.push_back(
            {"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"});
        request.body = std::move(body);
    }
    // The remote services are not pinned: the standard verification decides.
    URLHelper helper(false);
    request.delegate = &helper;
    HttpReply reply = performHttpRequest(request);
    // The body and the header may carry the PIN and the password.
    esign::wipe(request.body);
    for (HttpHeader& header : request.headers)
        esign::wipe(header.value);
    esign::wipe(body);
    return SigningProviderARKS::parseHTTPResponse(reply, secrets);
}

// What an authorization text gives away, for masking: the text, its
// credentials, and the password inside basic credentials.
std::vector<std::string> secretsOf(const std::optional<std::string>& authorization) {
    std::vector<std::string> secrets;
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
    std::string body;
    for (const FormItem& item : items) {
        if (!body.empty())
            body += '&';
        // Only unreserved characters stay: a space, CR, LF, "&", "=", "+" and
        // "/" all go as escapes, so a standard form decoder gets every value
        // back exactly and a base64 value never arrives with a bare "+" or "/".
        body += percentEncodeComponent(item.name);
        body += '=';
        body += percentEncodeComponent(item.value);
    }
    return body;
}

std::optional<SigningProviderARKS::Response> SigningProviderARKS::httpGet(
    const std::string& url, const std::optional<std::string>& authorization) {
    std::vector<std::string> secrets = secretsOf(authorization);
    auto response = perform(url, "GET", authorization, {}, secrets);
    for (std::string& secret : secrets)
        esign::wipe(secret);
    return response;
}

std::optional<SigningProviderARKS::Response> SigningProviderARKS::httpPostForm(
    const std::string& url, const std::optional<std::string>& authorization,
    const std::vector<FormItem>& items) {
    std::vector<std::string> secrets = secretsOf(authorization);
    for (const FormItem& item : items) {
        if (item.secret) {
            secrets.push_back(item.value);
            secrets.push_back(percentEncodeComponent(item.value));
        }
    }
    auto response = perform(url, "POST", authorization, formBody(items), secrets);
    for (std::string& secret : secrets)
        esign::wipe(secret);
    return response;
}

SigningProviderARKS::Response SigningProviderARKS::parseHTTPResponse(
    const HttpReply& reply, const std::vector<std::string>& secrets) {
    if (reply.error) {
        const HttpError& e = *reply.error;
        if (e.detail) {
            writeLog("%s: %s", escapeForLog(e.description).c_str(),
                     escapeForLog(*e.detail).c_str());
        } else {
            writeLog("%s", escapeForLog(e.description).c_str());
        }
        MessageBox::showError(e.description, e.detail);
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
        if (contentType->rfind("text/", 0) == 0 && !reply.body.empty() && isAscii(reply.body)) {
            // A page from a proxy or the service may echo the request.
            writeLog("content: %s", escapeForLog(arksMaskSecrets(reply.body, secrets)).c_str());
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
