#pragma once

// What the requests of the remote services' providers share: the check of
// the URL, the request's settings and headers, and the wiping of what was
// sent, since headers and bodies carry passwords, PINs and tokens.
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/Url.h"

namespace qb {

// The URL text is logged; a text that is no URL, or no HTTPS URL (exactly
// "https": "HTTPS" is refused too), is refused with the "Bad URL!" or
// "Non-secure protocol!" alert and gives nothing.
std::optional<Url> remoteRequestUrl(const std::string& text);

// Sends one request to a remote service and waits for its reply: idle for 30 s
// at most, the deployment's further CA bundle trusted, the User-Agent and (when
// given) Authorization headers, the body with its content type when
// contentType is set. The services are not pinned: the standard verification
// decides. Every header value and the body are wiped before it returns.
HttpReply performRemoteRequest(const std::string& method, const Url& url,
                               const std::optional<std::string>& authorization,
                               const char* contentType, std::string body);

}  // namespace qb
