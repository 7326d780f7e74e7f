#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "tests/mockservice/MockService.h"

namespace mock {

// HTTPS on 127.0.0.1, one thread per connection and one request per
// connection, each answered by the handler.
class HttpsListener {
  public:
    using Handler = std::function<Reply(const Request&)>;

    HttpsListener() = default;
    ~HttpsListener();
    HttpsListener(const HttpsListener&) = delete;
    HttpsListener& operator=(const HttpsListener&) = delete;

    // Binds the port (0: any free one) with the certificate chain and key
    // (PEM files). False with a reason on failure.
    bool open(const std::string& certFile, const std::string& keyFile, int port,
              std::string& error);
    int port() const { return port_; }

    // Accepts until stop() or until one of the watched descriptors becomes
    // readable or hangs up; connections run the handler on threads of their own.
    void run(Handler handler, const std::vector<int>& watchFds = {});
    // Ends run(), cuts stalls short and joins every connection thread.
    void stop();

  private:
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve(int fd, const Handler& handler);
    bool waitStall(long ms);
    void reap(bool all);

    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::list<Connection> connections_;
};

}  // namespace mock
