// The QRKS provider's HTTPS requests: one synchronous exchange per call, the
// URL checks, the authorization headers and the judging of the reply.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "esign/SecretText.h"
#include "platform/Deployment.h"
#include "platform/HttpClient.h"
#include "platform/HttpErrorReport.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MessageBox.h"
#include "platform/Url.h"
#include "remote/RemoteRequest.h"
#include "remote/SigningProviderQRKS.h"

namespace qb {

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Members whose values are secrets: the service's and the connector's tokens,
// passwords of any kind, one-time passwords and the approval evidence.
bool isSecretMember(std::string_view name) {
    // The match ignores case and looks for substrings, so "JWT_TO_REMOTE_SIGN_SERVICE" and
    // "keypassword" are masked. "otp" and "evidence" must match exactly, so "otpURL" is not
    // masked.
    const std::string n = lowerCase(name);
    for (const char* part : {"jwt", "token", "password", "secret"}) {
        if (n.find(part) != std::string::npos)
            return true;
    }
    return n == "otp" || n == "evidence";
}

}  // namespace

// Yields an empty string whenever copying, visiting or writing fails, so nothing unmasked is ever
// returned.
std::string maskedJsonForLog(const JsonValue& json) {
    // Only a value within the nesting bound is copied. The copy holds the
    // secrets until they are masked; its memory is wiped when it goes.
    JsonDocument copy;
    if (!copyJson(json, copy))
        return std::string();
    auto& allocator = copy.GetAllocator();
    const bool masked = visitJson(copy, [&allocator](JsonValue& value) {
        // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
        for (rapidjson::SizeType i = 0; value.IsObject() && i < value.MemberCount(); ++i) {
            auto& member = value.MemberBegin()[i];
            // A secret-named member is replaced whole with "***", even when its value is an object
            // or an array.
            if (isSecretMember({member.name.GetString(), member.name.GetStringLength()}))
                member.value.SetString("***", allocator);
        }
        return true;
    });
    return masked ? writeJson(copy).value_or(std::string()) : std::string();
}

std::string joinQRKSURL(const std::string& base, const std::string& path) {
    if (!base.empty() && base.back() == '/')
        return base + path;
    return base + "/" + path;
}

// Keyring entries are kept per service host. A base URL without a host falls back to the
// deployment's default host.
std::string SigningProviderQRKS::keychainServer() const {
    auto url = Url::parse(baseURL_);
    if (url && url->host && !url->host->empty())
        return *url->host;
    return Deployment::current()->qrksDefaultHost;
}

std::string SigningProviderQRKS::basicAuthorization() const {
    // With no password, the credentials are just "user:".
    std::string credentials = username_ + ":" + password_.value_or(std::string());
    // EVP_EncodeBlock writes 4 characters for every started 3 bytes, plus a terminating NUL. For
    // example, "ab:cd" (5 bytes) gets 4*((5+2)/3)+1 = 9 bytes, and the resize keeps the 8
    // characters.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
    esign::wipe(credentials);
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::string header = "Basic " + encoded;
    esign::wipe(encoded);
    return header;
}

std::optional<SigningProviderQRKS::Response> SigningProviderQRKS::getJSON(
    const std::string& url, const std::optional<std::string>& authorization) {
    return request("GET", url, authorization, nullptr);
}

std::optional<SigningProviderQRKS::Response> SigningProviderQRKS::postJSON(
    const std::string& url, const std::optional<std::string>& authorization,
    const JsonValue& body) {
    return request("POST", url, authorization, &body);
}

// Gives nullopt when the URL fails remoteRequestUrl or the body cannot be written as JSON.
// Otherwise it returns a Response, which may carry no status or JSON if the exchange failed.
std::optional<SigningProviderQRKS::Response> SigningProviderQRKS::request(
    const std::string& method, const std::string& url,
    const std::optional<std::string>& authorization, const JsonValue* body) {
    auto parsed = remoteRequestUrl(url);
    if (!parsed)
        return std::nullopt;
    std::optional<std::string> text;
    if (body) {
        text = writeJson(*body);
        if (!text) {
            MessageBox::showError("The request body cannot be written as JSON.",
                                  std::string("A text in it is not valid UTF-8."));
            return std::nullopt;
        }
    }

    HttpReply reply = performRemoteRequest(method, *parsed, authorization,
                                           text ? "application/json;charset=utf-8" : nullptr,
                                           text ? std::move(*text) : std::string(), isCanceled_);
    Response response = handleResponse(reply);
    // Replies carry tokens and evidence.
    esign::wipe(reply.body);
    return response;
}

// Only 200, 400 and 500 replies have their bodies parsed. A 429 keeps just the Retry-After header,
// and every other status returns without JSON.
SigningProviderQRKS::Response SigningProviderQRKS::handleResponse(const HttpReply& reply) {
    Response response;
    if (reply.error) {
        reportHttpError(*reply.error);
        return response;
    }
    if (reply.status == 0) {
        writeLog("no response");
        return response;
    }
    response.httpStatusCode = reply.status;
    switch (reply.status) {
        case 429: {
            response.retryAfterHeaderValue = reply.header("Retry-After");
            writeLog("retry after: %s",
                     escapeForLog(response.retryAfterHeaderValue.value_or("")).c_str());
            return response;
        }
        case 200:
        case 400:
        case 500:
            break;
        default:
            writeLog("invalid HTTP status code: %d", reply.status);
            return response;
    }
    auto contentType = reply.header("Content-Type");
    if (!contentType) {
        writeLog("no content type");
        return response;
    }
    // rfind at position 0 is a prefix test, so "application/json;charset=utf-8" is accepted.
    if (contentType->rfind("application/json", 0) != 0) {
        writeLog("invalid content type: %s", escapeForLog(*contentType).c_str());
        return response;
    }
    if (reply.body.empty()) {
        writeLog("no data");
        return response;
    }
    JsonError error;
    auto json = parseJson(reply.body, &error);
    if (!json) {
        // Not logged: an unreadable body cannot be cleared of its secrets.
        writeLog("json response not readable: %zu bytes", reply.body.size());
        MessageBox::showError(error.description, error.detail);
        return response;
    }
    // Only an ASCII body is logged, and then only masked and as an excerpt.
    if (isAsciiText(reply.body))
        writeLog("json response: %s", excerptForLog(maskedJsonForLog(*json)).c_str());
    response.json = std::move(json);
    return response;
}

}  // namespace qb
