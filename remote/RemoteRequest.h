#pragma once

// What the requests of the remote services' providers share: the check of
// the URL, the request's settings and headers, and the wiping of what was
// sent, since headers and bodies carry passwords, PINs and tokens.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Url.h"

namespace qb {

// The URL text is logged; a text that is no URL, or no HTTPS URL (exactly
// "https": "HTTPS" is refused too), is refused with the "Bad URL!" or
// "Non-secure protocol!" alert and gives nothing.
std::optional<Url> remoteRequestUrl(const std::string& text);

// Sends one request to a remote service and waits for its reply: at most
// remoteRequestTimeLimit in all and as long idle, the deployment's further CA
// bundle trusted, the User-Agent and (when given) Authorization headers, the
// body with its content type when contentType is set. The services are not
// pinned: the standard verification decides. isCanceled (when set) is asked
// while the request runs; true ends it at once. Every header value and the
// body are wiped before it returns.
HttpReply performRemoteRequest(const std::string& method, const Url& url,
                               const std::optional<std::string>& authorization,
                               const char* contentType, std::string body,
                               const std::function<bool()>& isCanceled);

// The longest a remote request takes, 30 s; tests shorten it.
std::chrono::milliseconds remoteRequestTimeLimit();
void setRemoteRequestTimeLimit(std::chrono::milliseconds limit);

}  // namespace qb
