/*
 * Serves HTTPS on the loopback address for tests. open() sets up the TLS context and a listening
 * socket. run() then polls that socket together with a wake pipe and any descriptors the caller
 * gives, and hands each accepted connection to a thread of its own. Each thread runs serve(),
 * which reads one request, parses it into a Request, passes it to the handler and writes the Reply
 * with Connection: close. stop() sets stopping_, wakes stalled replies and writes to the pipe so
 * poll() returns. reap() joins finished threads, and run() joins the rest before it returns.
 */
#include "tests/mockservice/HttpsListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace mock {

namespace {

// Header bytes are capped at 64 KiB and bodies at 256 MiB (256 << 20).
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 256u << 20;

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Status codes not listed get the phrase "Status", so 503 gives "HTTP/1.1 503 Status".
const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 420:
            return "Enhance Your Calm";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips only spaces and tabs; a value made only of them becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Loops because SSL_write may take only part of the data; any nonzero-or-negative failure gives
// false with an unknown amount already sent.
bool writeAll(SSL* ssl, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string statusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
}

// Always sends Content-Length and Connection: close, so the client reads exactly the body and
// expects no second request.
void answer(SSL* ssl, const Reply& r) {
    std::string head = statusLine(r.status);
    if (!r.contentType.empty())
        head += "Content-Type: " + r.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    // The TLS close is sent only after head and body went out whole; on a write failure the
    // connection is just closed by the caller.
    if (writeAll(ssl, head) && writeAll(ssl, r.body))
        SSL_shutdown(ssl);
}

}  // namespace

HttpsListener::~HttpsListener() {
    stop();
    if (listenFd_ >= 0)
        close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0)
            close(fd);
    }
}

bool HttpsListener::open(const std::string& certFile, const std::string& keyFile, int port,
                         std::string& error) {
    // A second call to open() replaces the previous context.
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error = std::string("TLS set-up failed: ") + buf;
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 128) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return false;
    }
    port_ = ntohs(addr.sin_port);
    return true;
}

void HttpsListener::run(Handler handler, const std::vector<int>& watchFds) {
    // Slot 0 is the listening socket and slot 1 the wake pipe; the caller's descriptors follow.
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    for (int fd : watchFds)
        fds.push_back({fd, POLLIN, 0});
    // The one-second poll timeout lets finished threads be reaped and stopping_ be rechecked even
    // when nothing arrives.
    while (!stopping_) {
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        reap(false);
        bool woken = false;
        // Any event on the pipe or a watched descriptor ends the loop, including a hang-up or
        // error and not only readable data.
        for (size_t i = 1; i < fds.size(); ++i)
            woken = woken || fds[i].revents != 0;
        if (woken)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The lock orders this insertion against reap() splicing the list from other calls;
        // std::list keeps c valid while other entries come and go.
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back();
        Connection& c = connections_.back();
        // The thread holds references to handler and c; both stay valid because reap(true) below
        // joins every thread before run() returns.
        c.thread = std::thread([this, fd, &handler, &c] {
            serve(fd, handler);
            close(fd);
            // Set last, after the socket is closed, so reap() only joins a thread that has nothing
            // left to do.
            c.done = true;
        });
    }
    stop();
    reap(true);
}

void HttpsListener::stop() {
    // exchange() makes stop() idempotent: only the first call notifies and writes to the pipe.
    if (stopping_.exchange(true))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Notifying under the mutex means a thread in waitStall() either sees stopping_ in its
        // predicate or is already waiting and gets woken.
        stopped_.notify_all();
    }
    if (wakeFds_[1] >= 0) {
        char b = 1;
        // One byte makes the pipe readable, which ends the poll() in run().
        ssize_t n = write(wakeFds_[1], &b, 1);
        (void)n;
    }
}

void HttpsListener::reap(bool all) {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            // all is true only at the end of run(), where threads still serving are taken too.
            if (all || it->done)
                finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    // Joining happens after the lock is released; a thread in waitStall() needs mutex_, so joining
    // it under the lock could block forever.
    for (auto& c : finished)
        c.thread.join();
}

// True when the full delay passed; false as soon as stop() has been called, so the reply is then
// dropped.
bool HttpsListener::waitStall(long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return stopping_.load(); });
}

void HttpsListener::serve(int fd, const Handler& handler) {
    // 30-second send and receive timeouts stop a silent client from holding its thread forever.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
        return;

    std::string data;
    size_t headerEnd = std::string::npos;
    char buf[16384];
    // The size check runs before each read, so up to 64 KiB plus one buffer may be held before
    // giving up.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeaderBytes)
            return;
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0)
            return;
        data.append(buf, static_cast<size_t>(n));
    }

    Request req;
    std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The first and last spaces split the request line: "GET /a?b=1 HTTP/1.1" gives method "GET",
    // path "/a" and query "b=1"; a line with one space is dropped without a reply.
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
        return;
    req.method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos)
        req.query = target.substr(q + 1);
    // pos sits on each CRLF; the line after it runs to the next CRLF or to the end of the head.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        pos = end;
    }

    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        // Text that is not a number parses as 0.
        length = std::strtoull(it->second.c_str(), nullptr, 10);
    } else if (req.headers.count("transfer-encoding")) {
        answer(ssl.get(), Reply{411, "text/plain", "length required\n", 0, false});
        return;
    }
    if (length > kMaxBodyBytes) {
        answer(ssl.get(), Reply{413, "text/plain", "too large\n", 0, false});
        return;
    }
    // Clients that wait for 100 Continue get it before the body is read; others get no interim
    // line.
    if (auto it = req.headers.find("expect");
        it != req.headers.end() && lower(it->second) == "100-continue") {
        if (!writeAll(ssl.get(), statusLine(100) + "\r\n"))
            return;
    }
    // Body bytes that arrived with the headers are kept, then more are read until length is
    // reached.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < length) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0)
            return;
        req.body.append(buf, static_cast<size_t>(n));
    }
    // Drops any bytes read past Content-Length.
    req.body.resize(length);

    Reply reply = handler(req);
    // A stall cut short by stop() ends the connection without a reply.
    if (reply.stallMs > 0 && !waitStall(reply.stallMs))
        return;
    if (reply.drop)
        return;  // closed without a word, not even a TLS close
    answer(ssl.get(), reply);
}

}  // namespace mock
