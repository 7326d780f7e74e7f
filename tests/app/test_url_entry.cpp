// The URL entry: which URLs name a session, and which window gets it; the
// hand-over of a second launch's URL.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLabel>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "app/AppDelegate.h"
#include "app/ApplicationUi.h"
#include "app/EsignUrl.h"
#include "app/UrlHandOver.h"
#include "app/ViewController.h"
#include "platform/MemoryPreferences.h"
#include "platform/Preferences.h"
#include "session/SigningSession.h"
#include "tests/app/support/AppSessionSupport.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/AlertRecorder.h"

using namespace qb;
using namespace qb::test;

namespace {

// A session URL on a host that no test serves: the windows' requests are
// refused before anything is sent.
const std::string kSessionUrl = "https://service.invalid/session";

using namespace std::chrono_literals;

// One end of the hand-over socket as another program holds it.
struct RawSocket {
    int fd = -1;
    RawSocket() = default;
    explicit RawSocket(int f) : fd(f) {}
    RawSocket(RawSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    RawSocket& operator=(RawSocket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~RawSocket() {
        if (fd >= 0)
            ::close(fd);
    }
};

sockaddr_un socketAddress() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = UrlHandOver::socketPath();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return addr;
}

RawSocket connectRaw() {
    RawSocket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = socketAddress();
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return RawSocket();
    return s;
}

// A listener of the test's own on the hand-over socket.
RawSocket listenRaw() {
    RawSocket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = socketAddress();
    unlink(addr.sun_path);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.fd, 4) != 0)
        return RawSocket();
    return s;
}

// What has come on a socket while the GUI thread runs: a byte, the end, or
// nothing yet.
enum class Came { Nothing, End, One, Other };
Came peek(int fd) {
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 1)
        return c == '1' ? Came::One : Came::Other;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return Came::End;
    return Came::Nothing;
}

// Reads up to and with the NUL that ends a handed-over URL.
std::string readUrl(int fd) {
    std::string text;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\0')
        text += c;
    return text;
}

// A listening hand-over and the URLs it brought.
struct Receiver {
    UrlHandOver server;
    std::vector<std::string> received;
    explicit Receiver(std::chrono::milliseconds connectionLimit = UrlHandOver::kWait)
        : server(nullptr, connectionLimit) {
        QObject::connect(&server, &UrlHandOver::urlReceived, &server,
                         [this](const std::string& url) { received.push_back(url); });
    }
};

// A second launch's hand-over, from another thread while this one runs the
// loop: true when the running client took the URL.
bool forwardWhileRunning(const std::string& url) {
    std::atomic<int> forwarded{-1};
    std::thread client([&] { forwarded = UrlHandOver::forward(url) ? 1 : 0; });
    (void)QTest::qWaitFor([&] { return forwarded >= 0; }, 10000);
    client.join();
    return forwarded == 1;
}

}  // namespace

class UrlEntryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AlertRecorder> alerts_;

    static ViewController* controller(const AppDelegate& d, size_t i) {
        return qobject_cast<ViewController*>(d.windowControllers().at(i).data());
    }

  private slots:
    void initTestCase() {
        // The application's main thread, dialogs and chooser; alerts recorded.
        installApplicationUi();
        alerts_ = std::make_unique<AlertRecorder>();
        // No deployment: whitelist downloads fail without touching the network.
        qputenv("QUILLBARROW_DEPLOYMENT", "/nonexistent/deployment.conf");
    }

    void init() {
        setPreferences(std::make_shared<MemoryPreferences>());
        alerts_->clear();
    }

    void cleanup() { QVERIFY(drainWorkers()); }

    void decoding_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("json");  // empty: rejected
        QTest::newRow("plain") << QByteArray("esign:%7B%22a%22%3A1%7D") << QByteArray("{\"a\":1}");
        QTest::newRow("upper- and lower-case digits")
            << QByteArray("esign:%c3%A9") << QByteArray("\xc3\xa9");
        QTest::newRow("unescaped text kept") << QByteArray("esign:{}") << QByteArray("{}");
        QTest::newRow("scheme in capitals") << QByteArray("ESIGN:%7B%7D") << QByteArray();
        QTest::newRow("scheme mixed case") << QByteArray("eSign:%7B%7D") << QByteArray();
        QTest::newRow("no scheme") << QByteArray("%7B%7D") << QByteArray();
        QTest::newRow("percent at the end") << QByteArray("esign:%7B%") << QByteArray();
        QTest::newRow("one digit at the end") << QByteArray("esign:%7B%7") << QByteArray();
        QTest::newRow("not hexadecimal") << QByteArray("esign:%7G") << QByteArray();
        QTest::newRow("invalid UTF-8") << QByteArray("esign:%C3%28") << QByteArray();
        QTest::newRow("overlong form") << QByteArray("esign:%C0%AF") << QByteArray();
        QTest::newRow("surrogate") << QByteArray("esign:%ED%A0%80") << QByteArray();
        QTest::newRow("truncated sequence") << QByteArray("esign:%E2%82") << QByteArray();
        QTest::newRow("raw invalid byte") << QByteArray("esign:\xff") << QByteArray();
    }

    void decoding() {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, json);
        auto decoded = decodeEsignUrl(url.toStdString());
        if (json.isEmpty()) {
            QVERIFY(!decoded);
        } else {
            QVERIFY(decoded);
            QCOMPARE(QByteArray::fromStdString(*decoded), json);
        }
    }

    // URLs that name no session: "Invalid URI!" and no window gets anything.
    void rejectedUrls_data() {
        QTest::addColumn<QByteArray>("url");
        const std::string good = esignUrl(kSessionUrl, "s1");
        QTest::newRow("scheme in capitals") << QByteArray::fromStdString("ESIGN" + good.substr(5));
        QTest::newRow("broken escape") << QByteArray::fromStdString(good + "%2");
        QTest::newRow("invalid UTF-8") << QByteArray("esign:%7B%22x%22%3A%22%FF%22%7D");
        QTest::newRow("array payload") << QByteArray("esign:%5B%5D");
        QTest::newRow("not JSON") << QByteArray("esign:hello");
        QTest::newRow("empty sessionId") << QByteArray::fromStdString(esignUrl(kSessionUrl, ""));
        QTest::newRow("empty sessionUrl") << QByteArray::fromStdString(esignUrl("", "s1"));
        QTest::newRow("sessionId not a text") << QByteArray(
            "esign:%7B%22sessionUrl%22%3A%22https%3A%2F%2Fa%2F%22%2C%22sessionId%22%3A"
            "1%7D");
    }

    void rejectedUrls() {
        QFETCH(QByteArray, url);
        AppDelegate delegate;
        std::unique_ptr<ViewController> idle(AppDelegate::instantiateMainWindow());
        delegate.recordExistingWindows();
        delegate.handleUrl(url.toStdString());
        QCOMPARE(alerts_->entries().size(), size_t(1));
        QCOMPARE(alerts_->entries()[0].alert.text, std::string("Invalid URI!"));
        QCOMPARE(delegate.windowControllers().size(), size_t(1));
        QVERIFY(idle->signingSession()->isIdle());
        QVERIFY(!idle->isVisible());
    }

    // Which window takes a session: the first entry that is idle or runs the
    // same session decides.
    void windowChoice_data() {
        QTest::addColumn<QStringList>("before");  // sessions of the recorded windows ("" idle)
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<int>("chosen");   // index of the window that shows; -1 a new one
        QTest::addColumn<bool>("handed");  // the window got the new session
        QTest::newRow("idle window reused") << QStringList({""}) << "s1" << 0 << true;
        QTest::newRow("same id raises") << QStringList({"s1"}) << "s1" << 0 << false;
        QTest::newRow("new id opens a window") << QStringList({"s1"}) << "s2" << -1 << true;
        QTest::newRow("same id before an idle one")
            << QStringList({"s0", "s1", ""}) << "s1" << 1 << false;
        QTest::newRow("idle before the same id")
            << QStringList({"s0", "", "s1"}) << "s1" << 1 << true;
        QTest::newRow("ids compare exactly") << QStringList({"S1"}) << "s1" << -1 << true;
    }

    void windowChoice() {
        QFETCH(QStringList, before);
        QFETCH(QString, sessionId);
        QFETCH(int, chosen);
        QFETCH(bool, handed);
        AppDelegate delegate;
        std::vector<std::unique_ptr<ViewController>> windows;
        for (const QString& id : before) {
            windows.emplace_back(AppDelegate::instantiateMainWindow());
            if (!id.isEmpty()) {
                auto session = SigningSession::create();
                QVERIFY(session->loadUrlJson(
                    decodeEsignUrl(esignUrl(kSessionUrl, id.toStdString())).value_or("")));
                windows.back()->setRepresentedObject(session);
            }
            delegate.recordExistingWindows();
        }
        QCOMPARE(delegate.windowControllers().size(), size_t(before.size()));
        std::shared_ptr<SigningSession> previous;
        if (chosen >= 0)
            previous = windows[size_t(chosen)]->signingSession();

        delegate.handleUrl(esignUrl(kSessionUrl, sessionId.toStdString()));
        const size_t count = delegate.windowControllers().size();
        QCOMPARE(count, size_t(before.size()) + (chosen < 0 ? 1 : 0));
        ViewController* target =
            chosen < 0 ? controller(delegate, count - 1) : controller(delegate, size_t(chosen));
        // Shown, raised and active, also when it was closed earlier.
        QVERIFY(target->isVisible());
        QCOMPARE(QString::fromStdString(target->signingSession()->sessionId()), sessionId);
        QCOMPARE(target->sessionIdLabel()->text(), sessionId);
        QCOMPARE(target->signingSession() != previous, handed);
        for (size_t i = 0; i < count; ++i) {
            if (controller(delegate, i) != target)
                QVERIFY(!controller(delegate, i)->isVisible());
        }
    }

    // The program's arguments: the URL is the first that is no option.
    void urlArgument_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("url");  // empty: none
        QTest::newRow("none") << QStringList({"quillbarrow"}) << "";
        QTest::newRow("url") << QStringList({"quillbarrow", "esign:x"}) << "esign:x";
        QTest::newRow("Qt option with a value")
            << QStringList({"quillbarrow", "-platform", "offscreen", "esign:x"}) << "esign:x";
        QTest::newRow("after --") << QStringList({"quillbarrow", "--", "-odd"}) << "-odd";
        QTest::newRow("not an esign URL") << QStringList({"quillbarrow", "ESIGN:x"}) << "ESIGN:x";
    }

    void urlArgument() {
        QFETCH(QStringList, args);
        QFETCH(QString, url);
        std::vector<std::string> list;
        for (const QString& a : args)
            list.push_back(a.toStdString());
        auto found = UrlHandOver::urlArgument(list);
        QCOMPARE(found ? QString::fromStdString(*found) : QString(), url);
    }

    // A URL handed over the local socket reaches the running client's URL
    // entry; text that is not the user's own never gets there.
    void handOverReachesTheUrlEntry() {
        Receiver receiver;
        QVERIFY(receiver.server.listen());
        const std::string url = esignUrl(kSessionUrl, "s1") + "\xc3\xa9";
        QVERIFY(forwardWhileRunning(url));
        QTRY_COMPARE(receiver.received.size(), size_t(1));
        QCOMPARE(receiver.received[0], url);

        // A second server of the same user does not take the socket over.
        UrlHandOver second;
        QVERIFY(!second.listen());
    }

    // The running client acts on a URL only when its answer reaches a sender
    // that still waits. A sender that gave up (it opens the URL itself, with
    // its reading side shut) or ended while this client was busy gets nothing
    // done here.
    void handOverReceiverActsOnlyForAWaitingSender() {
        enum Sender { Waits, GaveUp, Ended };
        for (Sender sender : {Waits, GaveUp, Ended}) {
            Receiver receiver;
            QVERIFY(receiver.server.listen());
            const std::vector<std::string>& received = receiver.received;
            const std::string url = esignUrl(kSessionUrl, "s" + std::to_string(sender));
            RawSocket conn = connectRaw();
            QVERIFY(conn.fd >= 0);
            QCOMPARE(send(conn.fd, url.c_str(), url.size() + 1, MSG_NOSIGNAL),
                     ssize_t(url.size() + 1));
            // The GUI thread was busy until now.
            if (sender == GaveUp)
                shutdown(conn.fd, SHUT_RD);
            if (sender == Ended)
                conn = RawSocket();
            // A sender that waits behind shows when the loop has come to both.
            RawSocket later = connectRaw();
            QVERIFY(later.fd >= 0);
            QCOMPARE(send(later.fd, "esign:later", 12, MSG_NOSIGNAL), ssize_t(12));
            QTRY_COMPARE_WITH_TIMEOUT(peek(later.fd), Came::One, 10000);
            if (sender == Waits) {
                QCOMPARE(peek(conn.fd), Came::One);
                QTRY_COMPARE(received.size(), size_t(2));
                QVERIFY(received[0] == url || received[1] == url);
            } else {
                QTest::qWait(50);
                QCOMPARE(received, std::vector<std::string>{"esign:later"});
            }
        }
    }

    // Both sides for real, with the running client's GUI thread busy past the
    // sender's wait: the launch opens the URL itself, and the running client
    // does not open it when it comes to it.
    void stalledReceiverLeavesTheUrlToTheLaunch() {
        Receiver receiver;
        QVERIFY(receiver.server.listen());
        bool forwarded = true;
        std::thread([&] { forwarded = UrlHandOver::forward("esign:stalled", 200ms); }).join();
        QVERIFY(!forwarded);
        // Now the loop runs; a launch after it is taken as before.
        QVERIFY(forwardWhileRunning("esign:next"));
        QTest::qWait(50);
        QCOMPARE(receiver.received, std::vector<std::string>{"esign:next"});
    }

    // The launch's side against receivers that misbehave: it counts the URL
    // as taken only on the running client's answer, and opens it itself when
    // the receiver ends after reading, refuses, never reads (also a URL larger
    // than the socket holds) or answers after the wait; it never waits much
    // longer than its wait.
    void senderOpensTheUrlUnlessTheReceiverAnswers() {
        enum Receiver { Answers, DiesAfterReading, Refuses, NeverReads, AnswersLate };
        const struct {
            const char* name;
            Receiver receiver;
            size_t urlSize;
        } cases[] = {
            {"answers", Answers, 100},
            {"dies after reading", DiesAfterReading, 100},
            {"ends without reading", Refuses, 100},
            {"never reads", NeverReads, 100},
            {"never reads a large URL", NeverReads, UrlHandOver::kMaxUrlBytes},
            {"answers after the wait", AnswersLate, 100},
        };
        for (const auto& c : cases) {
            RawSocket listener = listenRaw();
            QVERIFY2(listener.fd >= 0, c.name);
            const std::string url = "esign:" + std::string(c.urlSize - 6, 'u');
            std::atomic<bool> senderDone{false};
            std::atomic<int> lateAnswer{0};  // what the late answer's send gave
            std::thread receiver([&] {
                RawSocket conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (c.receiver == Refuses)
                    return;
                if (c.receiver == NeverReads) {
                    while (!senderDone)
                        std::this_thread::sleep_for(10ms);
                    return;
                }
                const bool whole = readUrl(conn.fd) == url;
                if (c.receiver == Answers && whole)
                    send(conn.fd, "1", 1, MSG_NOSIGNAL);
                if (c.receiver == AnswersLate && whole) {
                    while (!senderDone)
                        std::this_thread::sleep_for(10ms);
                    lateAnswer = send(conn.fd, "1", 1, MSG_NOSIGNAL) == 1 ? 1 : -errno;
                }
            });
            QElapsedTimer timer;
            timer.start();
            const bool forwarded = UrlHandOver::forward(url, 300ms);
            const qint64 took = timer.elapsed();
            senderDone = true;
            receiver.join();
            QVERIFY2(forwarded == (c.receiver == Answers), c.name);
            QVERIFY2(took < 3000, c.name);
            if (c.receiver == AnswersLate)
                QCOMPARE(lateAnswer.load(), -EPIPE);
        }
        unlink(UrlHandOver::socketPath().c_str());
    }

    // A connection that brings no URL in time is ended, and only so many are
    // held at once; a URL still gets through afterwards.
    void idleConnectionsAreEnded() {
        Receiver receiver(300ms);
        QVERIFY(receiver.server.listen());
        std::vector<RawSocket> idle;
        for (int i = 0; i < 2 * UrlHandOver::kMaxConnections; ++i) {
            idle.push_back(connectRaw());
            QVERIFY(idle.back().fd >= 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(idle.begin(), idle.end(),
                        [](const RawSocket& s) { return peek(s.fd) == Came::End; }),
            10000);
        QVERIFY(forwardWhileRunning("esign:x"));
        QCOMPARE(receiver.received, std::vector<std::string>{"esign:x"});
    }

    // A socket left over by a client that ended is taken over; with nobody
    // listening a launch forwards nothing.
    void staleSocketIsTakenOver() {
        {
            UrlHandOver first;
            QVERIFY(first.listen());
        }
        QVERIFY(!UrlHandOver::forward("esign:x"));
        UrlHandOver again;
        QVERIFY(again.listen());
    }
};

QB_APP_TEST_MAIN(UrlEntryTest)
#include "test_url_entry.moc"
