#include "platform/HttpClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

#include "platform/Curl.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/TrustStore.h"
#include "platform/Wipe.h"
#include "platform/Workers.h"

namespace qb {

namespace {

struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The hooks below are called from libcurl's and OpenSSL's C code, which an
// exception must never cross: each catches everything and answers failure.

// What the TLS hooks of one connection share with the request.
struct TlsState {
    HttpDelegate* delegate = nullptr;
    std::string extraCaBundle;
    std::optional<int> tlsVersion;
    bool refusedChain = false;
    bool refusedClientCertificateRequest = false;
};

struct Transfer {
    size_t cap = 0;
    bool overCap = false;
    std::string body;
    std::vector<HttpHeader> headers;
    TlsState tls;
    const std::function<bool()>* isCanceled = nullptr;
    bool canceled = false;

    // The program ends or the request's owner cancelled it.
    bool stopRequested() {
        if (workersStopping())
            return true;
        try {
            canceled = canceled || (isCanceled && *isCanceled && (*isCanceled)());
        } catch (...) {
            canceled = true;
        }
        return canceled;
    }
};

int tlsStateIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

TlsState* stateOf(const SSL* ssl) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    return ctx ? static_cast<TlsState*>(SSL_CTX_get_ex_data(ctx, tlsStateIndex())) : nullptr;
}

// The version is read from the SSL object while the connection lives.
void onTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE))
        return;
    if (TlsState* state = stateOf(ssl))
        state->tlsVersion = SSL_version(ssl);
}

// Replaces the library's chain check with the same check followed by ours, so
// the delegate only ever sees a chain that verified.
int onVerifyChain(X509_STORE_CTX* store, void* arg) {
    auto* state = static_cast<TlsState*>(arg);
    int ok = X509_verify_cert(store);
    if (ok <= 0 || !state->delegate)
        return ok;
    bool accepted = false;
    try {
        std::vector<std::string> chain;
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store);
        for (int i = 0; verified && i < sk_X509_num(verified); ++i) {
            unsigned char* bytes = nullptr;
            int len = i2d_X509(sk_X509_value(verified, i), &bytes);
            std::unique_ptr<unsigned char, OpenSslFree> der(bytes);
            if (len <= 0)
                throw std::runtime_error("i2d_X509 failed");
            chain.emplace_back(reinterpret_cast<const char*>(der.get()), static_cast<size_t>(len));
        }
        accepted = state->delegate->acceptVerifiedChain(chain);
    } catch (const std::exception& e) {
        writeLog("server check failed: %s", e.what());
    } catch (...) {
        writeLog("server check failed");
    }
    if (!accepted) {
        state->refusedChain = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// Called by OpenSSL on the client only when the server asks for a certificate.
int onClientCertificateRequest(SSL*, void* arg) {
    auto* state = static_cast<TlsState*>(arg);
    bool go = true;
    try {
        go = !state->delegate || state->delegate->acceptClientCertificateRequest();
    } catch (...) {
        go = false;
    }
    if (!go)
        state->refusedClientCertificateRequest = true;
    return go ? 1 : 0;
}

CURLcode onSslContext(CURL*, void* sslctx, void* userptr) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto* state = static_cast<TlsState*>(userptr);
    try {
        std::string error;
        std::shared_ptr<X509_STORE> trust = sharedTrustStore(state->extraCaBundle, error);
        if (!trust) {
            writeLog("%s", error.c_str());
            return CURLE_SSL_CACERT_BADFILE;
        }
        SSL_CTX_set1_cert_store(ctx, trust.get());
    } catch (const std::exception& e) {
        writeLog("cannot set up the trusted authorities: %s", e.what());
        return CURLE_SSL_CACERT_BADFILE;
    }
    if (SSL_CTX_set_ex_data(ctx, tlsStateIndex(), state) != 1)
        return CURLE_SSL_CONNECT_ERROR;
    // What the server sent is wiped from the library's buffers once read.
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    SSL_CTX_set_cert_verify_callback(ctx, onVerifyChain, state);
    SSL_CTX_set_cert_cb(ctx, onClientCertificateRequest, state);
    return CURLE_OK;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    if (len > t->cap - t->body.size()) {
        t->overCap = true;
        return 0;  // ends the transfer
    }
    try {
        // Grown by hand, so no copy of what came (a token) is left unwiped.
        if (len > t->body.capacity() - t->body.size()) {
            std::string grown;
            grown.reserve(std::min(t->cap, std::max(t->body.size() + len, 2 * t->body.capacity())));
            grown.append(t->body);
            wipeText(t->body);
            t->body.swap(grown);
        }
        t->body.append(data, len);
    } catch (...) {
        return 0;
    }
    return len;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
        t->headers.clear();  // an interim reply's headers are not the reply's
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        try {
            t->headers.push_back(HttpHeader{std::string(trimBlanks(line.substr(0, colon))),
                                            std::string(trimBlanks(line.substr(colon + 1)))});
        } catch (...) {
            return 0;
        }
    }
    return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(userdata)->stopRequested() ? 1 : 0;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The URL handle that the request is made with; see httpRequestUrl.
// A name that resolvers and curl take letter for letter: no escapes, no
// delimiters that one reader might decode or cut at and another not.
bool plainHostName(const std::string& host) {
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

CurlUrlPtr buildCurlUrl(const Url& url) {
    if (!url.scheme || !url.host || url.host->empty())
        return nullptr;
    if (!url.ipLiteral && !plainHostName(*url.host))
        return nullptr;
    CurlUrlPtr u = makeCurlUrl();
    if (!u)
        return nullptr;
    const std::string host = url.ipLiteral ? "[" + *url.host + "]" : *url.host;
    if (!setUrlPart(u.get(), CURLUPART_SCHEME, *url.scheme))
        return nullptr;
    if (!setUrlPart(u.get(), CURLUPART_HOST, host))
        return nullptr;
    const bool hasPort = url.port && !url.port->empty();
    if (hasPort && !setUrlPart(u.get(), CURLUPART_PORT, *url.port))
        return nullptr;
    if (!url.path.empty() && !setUrlPart(u.get(), CURLUPART_PATH, url.path))
        return nullptr;
    if (url.query && !url.query->empty() && !setUrlPart(u.get(), CURLUPART_QUERY, *url.query))
        return nullptr;
    // The host that was checked is the host connected to: curl must hold the
    // very bytes, and the port we were given.
    if (getUrlPart(u.get(), CURLUPART_HOST) != host)
        return nullptr;
    if (hasPort && getUrlPart(u.get(), CURLUPART_PORT) != *url.port)
        return nullptr;
    if (!getUrlPart(u.get(), CURLUPART_URL))
        return nullptr;
    return u;
}

HttpReply failed(std::string description, std::optional<std::string> detail = std::nullopt) {
    HttpReply reply;
    reply.error = HttpError{std::move(description), std::move(detail)};
    return reply;
}

HttpReply perform(const HttpRequest& request, Transfer& transfer, bool& connected) {
    CurlUrlPtr url = buildCurlUrl(request.url);
    if (!url)
        return failed("The URL cannot be requested.");

    CurlEasy easy;
    char errorText[CURL_ERROR_SIZE] = {0};
    easy.set(CURLOPT_ERRORBUFFER, errorText);
    easy.set(CURLOPT_CURLU, url.get());
    easy.set(CURLOPT_PROTOCOLS_STR, "https");
    easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    easy.set(CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/2 would hand header lines and bodies (passwords, tokens) to the
    // HTTP/2 library, which frees its copies unwiped; only libcurl's own
    // buffers go through our wiping allocator.
    easy.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    easy.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    easy.set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // libcurl asks OpenSSL for partial chains unless told otherwise; our chains
    // end at a self-signed root (see sharedTrustStore).
    easy.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    // The trusted authorities come from the shared store that onSslContext
    // installs, not from the system's bundle read again for every handle.
    easy.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    easy.set(CURLOPT_FORBID_REUSE, 1L);
    easy.set(CURLOPT_FRESH_CONNECT, 1L);
    easy.set(CURLOPT_NOSIGNAL, 1L);
    easy.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.idleTimeout.count()));
    easy.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    easy.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleTimeout.count()));
    if (request.timeLimit)
        easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit->count()));
    easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));
    easy.set(CURLOPT_WRITEFUNCTION, onBody);
    easy.set(CURLOPT_WRITEDATA, &transfer);
    easy.set(CURLOPT_HEADERFUNCTION, onHeader);
    easy.set(CURLOPT_HEADERDATA, &transfer);
    easy.set(CURLOPT_NOPROGRESS, 0L);
    easy.set(CURLOPT_XFERINFOFUNCTION, onProgress);
    easy.set(CURLOPT_XFERINFODATA, &transfer);
    easy.set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    easy.set(CURLOPT_SSL_CTX_DATA, &transfer.tls);

    if (request.method == "POST") {
        easy.set(CURLOPT_POST, 1L);
        easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        easy.set(CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
        easy.set(CURLOPT_HTTPGET, 1L);
    } else {
        return failed("The request method is not supported.", request.method);
    }
    for (const auto& h : request.headers) {
        if (h.name.find_first_of(":\r\n") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos) {
            return failed("A request header is malformed.", h.name);
        }
        // Built in one buffer of its own and wiped: the value may be a password.
        std::string line;
        line.reserve(h.name.size() + 2 + h.value.size());
        line.append(h.name).append(": ").append(h.value);
        easy.addHeader(line);
        wipeText(line);
    }
    easy.addHeader("Expect:");  // the body goes at once, never after a 100 reply
    easy.applyHeaders();

    CURLcode rc = easy.perform([&transfer] { return transfer.stopRequested(); });
    long status = easy.responseCode();
    connected = status > 0;
    if (transfer.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
        return failed("The reply is too large.",
                      "more than " + std::to_string(request.maxReplyBytes) + " bytes");
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && workersStopping()) {
        return failed("The request was stopped because the program ends.");
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.canceled) {
        HttpReply reply = failed("The request was cancelled.");
        reply.error->canceled = true;
        return reply;
    }
    if (rc != CURLE_OK) {
        std::optional<std::string> detail;
        if (transfer.tls.refusedChain) {
            detail = "The server's certificate chain is not one of the expected ones.";
        } else if (transfer.tls.refusedClientCertificateRequest) {
            detail = "The server asked for a client certificate.";
        } else if (errorText[0]) {
            detail = std::string(errorText);
        }
        return failed(curl_easy_strerror(rc), detail);
    }
    if (status <= 0)
        return failed("The server sent no HTTP reply.");
    HttpReply reply;
    reply.status = static_cast<int>(status);
    reply.headers = std::move(transfer.headers);
    reply.body = std::move(transfer.body);
    return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalNoCase(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

std::optional<std::string> httpRequestUrl(const Url& url) {
    try {
        initCurl();
        CurlUrlPtr u = buildCurlUrl(url);
        if (!u)
            return std::nullopt;
        return getUrlPart(u.get(), CURLUPART_URL);
    } catch (const std::exception& e) {
        writeLog("cannot build a URL: %s", e.what());
        return std::nullopt;
    }
}

HttpReply performHttpRequest(const HttpRequest& request) {
    if (auto main = mainThread(); main && main->isCurrent()) {
        writeLog("refused an HTTP request on the main thread");
        return failed("The request was not sent.", "HTTP requests never run on the main thread.");
    }
    Transfer transfer;
    transfer.cap = request.maxReplyBytes;
    transfer.tls.delegate = request.delegate;
    transfer.tls.extraCaBundle = request.extraCaBundle;
    transfer.isCanceled = &request.isCanceled;
    bool connected = false;
    HttpReply reply;
    try {
        reply = perform(request, transfer, connected);
    } catch (const std::exception& e) {
        reply = failed("The request could not be made.", std::string(e.what()));
    } catch (...) {
        reply = failed("The request could not be made.");
    }
    // What came of a failed request is dropped here.
    wipeText(transfer.body);
    if (request.delegate) {
        HttpTransaction transaction;
        if (connected && request.url.host)
            transaction.host = *request.url.host;
        transaction.tlsVersion = transfer.tls.tlsVersion;
        try {
            request.delegate->requestFinished(transaction);
        } catch (const std::exception& e) {
            writeLog("transaction log failed: %s", e.what());
        } catch (...) {
            writeLog("transaction log failed");
        }
    }
    return reply;
}

}  // namespace qb
