#pragma once

#include <QObject>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace qb {

// Brings the URL of a second launch to the running client: the running one
// listens on a local socket in $XDG_RUNTIME_DIR, which only the same user can
// reach (the folder and socket are the user's own, and each peer's user id is
// checked); the second launch writes its URL there and exits once the running
// client has taken it, or opens it itself.
//
// Each URL is opened once, by one side. The sender writes the URL and a NUL and
// waits for the byte '1'. The receiver acts on the URL only when its '1' was
// queued to the sender's socket. A sender that gives up first shuts its reading
// side, then looks once more for a '1': the kernel orders the queuing of the '1'
// and the shutdown, so either the sender finds the '1' (the receiver acts), or
// the receiver's write fails and it drops the URL (the sender opens it). A
// receiver that is busy or stopped past the wait, or that dies before its '1',
// leaves the URL to the sender; one that dies after it dies with its windows.
class UrlHandOver : public QObject {
    Q_OBJECT

  public:
    // How long a second launch waits for the running client's answer.
    static constexpr std::chrono::milliseconds kWait{5000};
    // The most connections held at once; more are ended at once.
    static constexpr int kMaxConnections = 16;

    // A connection that has not brought its URL within connectionLimit is
    // ended: its sender has given up by then.
    explicit UrlHandOver(QObject* parent = nullptr,
                         std::chrono::milliseconds connectionLimit = kWait);
    ~UrlHandOver() override;

    // The socket's path; empty when $XDG_RUNTIME_DIR is not an absolute path.
    static std::string socketPath();

    // A second launch: true when a running client of this user took the URL
    // within wait; false when this launch is to open it itself. Plain system
    // calls only, so nothing of the application is set up yet.
    static bool forward(const std::string& url, std::chrono::milliseconds wait = kWait);

    // Starts listening; false when there is no runtime folder or another
    // client already listens.
    bool listen();

    // The URL among the program's arguments: the first one that is not an
    // option (nor the value of one of Qt's options).
    static std::optional<std::string> urlArgument(const std::vector<std::string>& args);

    // The longest URL taken from the socket.
    static constexpr size_t kMaxUrlBytes = 1 << 20;

  signals:
    void urlReceived(const std::string& url);

  private:
    void accept();
    void take(QLocalSocket* socket);

    QLocalServer* server_ = nullptr;
    std::chrono::milliseconds connectionLimit_;
    int open_ = 0;
};

}  // namespace qb
