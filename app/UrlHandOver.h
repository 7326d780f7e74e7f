#pragma once

#include <QObject>

#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace qb {

// Brings the URL of a second launch to the running client: the running one
// listens on a local socket in $XDG_RUNTIME_DIR, which only the same user can
// reach (the folder and socket are the user's own, and each peer's user id is
// checked); the second launch writes its URL there and exits.
class UrlHandOver : public QObject {
    Q_OBJECT

  public:
    explicit UrlHandOver(QObject* parent = nullptr);
    ~UrlHandOver() override;

    // The socket's path; empty when $XDG_RUNTIME_DIR is not an absolute path.
    static std::string socketPath();

    // A second launch: true when a running client of this user took the URL.
    // Plain system calls only, so nothing of the application is set up yet.
    static bool forward(const std::string& url);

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

    QLocalServer* server_ = nullptr;
};

}  // namespace qb
