#include "app/UrlHandOver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/Log.h"

namespace qb {

namespace {

constexpr int kForwardTimeoutMs = 5000;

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

// Connects to the socket; -1 when nobody listens.
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

UrlHandOver::UrlHandOver(QObject* parent) : QObject(parent) {}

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

bool UrlHandOver::forward(const std::string& url) {
    Fd conn{connectTo(socketPath())};
    if (conn.fd < 0)
        return false;
    // Only a client of this same user may receive the URL.
    if (!samePeerUser(conn.fd))
        return false;
    if (url.find('\0') != std::string::npos || !writeAll(conn.fd, url.data(), url.size()) ||
        !writeAll(conn.fd, "", 1))
        return false;
    pollfd pfd{conn.fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, kForwardTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    char ack = 0;
    return ready > 0 && ::recv(conn.fd, &ack, 1, 0) == 1 && ack == '1';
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
        if (probe.fd >= 0) {
            writeLog("no URL hand-over: another client listens");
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
            continue;
        }
        // The URL comes whole, ended by a NUL byte (which no argument holds).
        auto take = [this, socket] {
            if (socket->property("qbDone").toBool())
                return;
            QByteArray taken = socket->property("qbData").toByteArray() + socket->readAll();
            const qsizetype end = taken.indexOf('\0');
            if (end < 0 && static_cast<size_t>(taken.size()) > kMaxUrlBytes) {
                writeLog("URL hand-over refused: too long");
                socket->setProperty("qbDone", true);
                socket->abort();
                return;
            }
            if (end < 0) {
                socket->setProperty("qbData", taken);
                return;
            }
            socket->setProperty("qbDone", true);
            socket->write("1", 1);
            socket->flush();
            socket->disconnectFromServer();
            emit urlReceived(taken.left(end).toStdString());
        };
        connect(socket, &QLocalSocket::readyRead, this, take);
        if (socket->bytesAvailable() > 0)
            take();
    }
}

}  // namespace qb
