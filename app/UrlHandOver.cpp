#include "app/UrlHandOver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/Log.h"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool samePeerUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Connects to the socket without waiting; -1, with errno kept, when nobody
// takes the connection now (EAGAIN: a listener whose queue is full).
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits until fd has one of the events (or has ended); false when the
// deadline came first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, events, 0};
        const int ready =
            poll(&pfd, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX)));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

// Writes everything before the deadline; false when the peer ended or the
// time ran out.
bool writeAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   waitFor(fd, POLLOUT, deadline)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

UrlHandOver::UrlHandOver(QObject* parent, std::chrono::milliseconds connectionLimit)
    : QObject(parent), connectionLimit_(connectionLimit) {}

UrlHandOver::~UrlHandOver() {
    if (server_)
        server_->close();
}

std::string UrlHandOver::socketPath() {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/')
        return {};
    return std::string(dir) + "/quillbarrow.socket";
}

bool UrlHandOver::forward(const std::string& url, std::chrono::milliseconds wait) {
    if (url.find('\0') != std::string::npos)
        return false;
    const auto deadline = Clock::now() + wait;
    Fd conn{connectTo(socketPath())};
    if (conn.fd < 0)
        return false;
    // Only a client of this same user may receive the URL.
    if (!samePeerUser(conn.fd))
        return false;
    // The URL and its NUL (c_str's own).
    if (writeAll(conn.fd, url.c_str(), url.size() + 1, deadline))
        waitFor(conn.fd, POLLIN, deadline);
    // No '1' reaches this socket after the shutdown; one queued before counts.
    ::shutdown(conn.fd, SHUT_RD);
    char ack = 0;
    return ::recv(conn.fd, &ack, 1, MSG_DONTWAIT) == 1 && ack == '1';
}

std::optional<std::string> UrlHandOver::urlArgument(const std::vector<std::string>& args) {
    // Qt's own options that take a value in the next argument.
    static const std::set<std::string> withValue = {"-platform",        "-platformpluginpath",
                                                    "-platformtheme",   "-plugin",
                                                    "-qmljsdebugger",   "-style",
                                                    "-stylesheet",      "-session",
                                                    "-display",         "-geometry",
                                                    "-title",           "-name",
                                                    "-qwindowgeometry", "-qwindowicon",
                                                    "-qwindowtitle"};
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--")
            return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
        if (!arg.empty() && arg[0] == '-') {
            std::string name = arg.starts_with("--") ? arg.substr(1) : arg;
            if (withValue.count(name) && name.find('=') == std::string::npos)
                ++i;
            continue;
        }
        return arg;
    }
    return std::nullopt;
}

bool UrlHandOver::listen() {
    const std::string path = socketPath();
    if (path.empty())
        return false;
    struct stat st {};
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        writeLog("no URL hand-over: the runtime folder is not the user's own");
        return false;
    }
    // Listening replaces the socket's file, so a client that answers there
    // keeps it; a file that nobody answers on is left over from one that ended.
    {
        Fd probe{connectTo(path)};
        // EAGAIN: one listens whose queue is full.
        if (probe.fd >= 0 || errno == EAGAIN) {
            writeLog("no URL hand-over: another client listens");
            return false;
        }
        if (errno != ECONNREFUSED && errno != ENOENT) {
            writeLog("no URL hand-over: %s", strerror(errno));
            return false;
        }
    }
    const QString name = QString::fromStdString(path);
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        writeLog("no URL hand-over: %s", server_->errorString().toStdString().c_str());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &UrlHandOver::accept);
    return true;
}

void UrlHandOver::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!samePeerUser(static_cast<int>(socket->socketDescriptor()))) {
            writeLog("URL hand-over refused: another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (open_ >= kMaxConnections) {
            writeLog("URL hand-over refused: too many connections");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open_;
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        QTimer::singleShot(connectionLimit_, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { take(socket); });
        if (socket->bytesAvailable() > 0)
            take(socket);
    }
}

// The URL comes whole, ended by a NUL byte (which no argument holds).
void UrlHandOver::take(QLocalSocket* socket) {
    if (socket->property("qbDone").toBool())
        return;
    QByteArray taken = socket->property("qbData").toByteArray() + socket->readAll();
    const qsizetype end = taken.indexOf('\0');
    if (end < 0 && static_cast<size_t>(taken.size()) > kMaxUrlBytes) {
        writeLog("URL hand-over refused: too long");
        socket->setProperty("qbDone", true);
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (end < 0) {
        socket->setProperty("qbData", taken);
        return;
    }
    socket->setProperty("qbDone", true);
    // The URL is this client's only once the '1' is queued to a sender that
    // still waits (see the class comment).
    const auto fd = socket->socketDescriptor();
    const bool acknowledged =
        fd >= 0 && ::send(static_cast<int>(fd), "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    socket->disconnectFromServer();
    if (!acknowledged) {
        writeLog("URL hand-over dropped: its launch stopped waiting and opens the URL itself");
        return;
    }
    emit urlReceived(taken.left(end).toStdString());
}

}  // namespace qb
