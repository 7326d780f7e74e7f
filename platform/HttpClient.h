#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Url.h"

namespace qb {

struct HttpHeader {
    std::string name;
    std::string value;
};

// A failed transfer: what went wrong in a few words, and the TLS or network
// layer's own account when there is one.
struct HttpError {
    std::string description;
    std::optional<std::string> detail;
    // The request's cancel check ended it: the user asked for that, so it is
    // logged but not shown.
    bool canceled = false;
};

// One finished exchange, for the transaction log: the host of the reply's URL
// (empty when no reply came) and the negotiated TLS protocol version number
// (0x0303 for TLS 1.2, as the protocol writes it) when a handshake finished.
struct HttpTransaction {
    std::string host;
    std::optional<int> tlsVersion;
};

// Decides on the server of one request. Called on the request's thread.
class HttpDelegate {
  public:
    virtual ~HttpDelegate() = default;
    // After the standard verification of the server's chain and before the
    // request is sent: the verified chain as DER, the server's certificate first
    // and the trusted root last. False refuses the server.
    virtual bool acceptVerifiedChain(const std::vector<std::string>& chainDer) {
        (void)chainDer;
        return true;
    }
    // The server asked for a client certificate. We never send one; true goes
    // on without, false ends the handshake.
    virtual bool acceptClientCertificateRequest() { return true; }
    // Once when the request has ended, whatever its outcome.
    virtual void requestFinished(const HttpTransaction& transaction) { (void)transaction; }
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    Url url;                     // https only
    // Header lines and the body may carry secrets: the client wipes its own
    // copies of them, the caller wipes these.
    std::vector<HttpHeader> headers;
    std::string body;  // sent with POST
    // The request fails when it stays idle this long: no connection, or no
    // byte moving either way.
    std::chrono::seconds idleTimeout{60};
    // The request fails when it has not ended this long after it began, however
    // its bytes move; none for no such bound.
    std::optional<std::chrono::milliseconds> timeLimit;
    // Asked on the request's thread while the transfer runs, a few times a
    // second: true ends the request at once. Empty for none.
    std::function<bool()> isCanceled;
    // A longer reply body is a transport error.
    size_t maxReplyBytes = kMaxReplyBytes;
    HttpDelegate* delegate = nullptr;
    // Further certification authorities (a PEM file) trusted besides the
    // system's; empty for none.
    std::string extraCaBundle;

    static constexpr size_t kMaxReplyBytes = 4u << 20;
};

struct HttpReply {
    // Set when the transfer failed; then status, headers and body mean nothing.
    std::optional<HttpError> error;
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final reply, in their order
    std::string body;

    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// The URL exactly as the HTTP client will request it, or nothing when the
// client cannot take the parts as they are: no scheme or host, a host name with
// anything but letters, digits, "-", "." and "_" (an escape, a delimiter) unless
// it is an IPv6 literal, a host or port that curl would hold otherwise. User
// information and fragment are never sent.
std::optional<std::string> httpRequestUrl(const Url& url);

// Performs one request over a connection of its own, blocking the calling
// thread until the reply is in: peer and host verification always on, TLS 1.2
// or later, https only, HTTP/1.1 only (even where the server offers HTTP/2),
// redirects not followed, nothing cached or reused. Never called on the main
// thread (refused there with an error). Every buffer that held the request's
// headers or body, or the reply's plain text, is wiped before it is released;
// the reply's body is the caller's to wipe.
HttpReply performHttpRequest(const HttpRequest& request);

}  // namespace qb
