// Start-up of the program itself, in child processes with a home folder of
// their own: the log file's rule, the preference defaults, and the hand-over of
// a second launch's URL. And the install with its desktop entry.
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

#include "app/AppVersion.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/ForeignOwnerView.h"
#include "tests/fixtures/TempDir.h"

using namespace qb;
using namespace qb::test;

namespace {

const QString kProgram = QStringLiteral(QB_BINARY_DIR "/app/quillbarrow");

// A home folder with its XDG folders, as a desktop session gives one.
struct Home {
    TempDir dir{"qbstart"};
    // Where HOME is when that is not the folder itself (a view of a part).
    QString at;
    QString path() const { return at.isEmpty() ? QString::fromStdString(dir.path()) : at; }
    QString log() const { return path() + "/.Quillbarrow/log/Quillbarrow.log"; }
    QString logFolder() const { return path() + "/.Quillbarrow/log"; }
    QString prefs() const { return path() + "/.config/Quillbarrow/preferences.json"; }
    QString runtime() const { return QString::fromStdString(dir.path()) + "/run"; }

    Home() {
        QDir().mkpath(path() + "/.config");
        QDir().mkpath(runtime());
        chmod(runtime().toLocal8Bit().constData(), 0700);
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path());
        env.insert("XDG_CONFIG_HOME", path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUILLBARROW_DEPLOYMENT", "/nonexistent/deployment.conf");
        return env;
    }
};

// Writes a file as a user or an older version left it, with its folder.
bool writeAt(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Reads only a regular file: a FIFO at the path would hold the test.
QByteArray readAll(const QString& path) {
    struct stat st {};
    if (stat(path.toLocal8Bit().constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray versionLine() {
    return QByteArray("version: ") + appVersion() + " (" + appBuildNumber() + ")";
}

struct stat lstatOf(const QString& path) {
    struct stat st {};
    if (lstat(path.toLocal8Bit().constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

// Whether text stands in a whole line of what was written: a reader may come
// in the middle of a write.
bool holdsLine(const QByteArray& written, const QByteArray& text) {
    const qsizetype at = written.indexOf(text);
    return at >= 0 && written.indexOf('\n', at + text.size()) >= 0;
}

// The socket's file as a launch finds it; a client that listens makes it anew.
struct SocketFile {
    struct stat st;
    explicit SocketFile(const Home& home) : st(lstatOf(home.runtime() + "/quillbarrow.socket")) {}
    bool remadeSince(const SocketFile& before) const {
        return S_ISSOCK(st.st_mode) &&
               (st.st_ino != before.st.st_ino || st.st_ctim.tv_sec != before.st.st_ctim.tv_sec ||
                st.st_ctim.tv_nsec != before.st.st_ctim.tv_nsec);
    }
};

// Starts the program and waits until its start-up is over: its version line
// and each of `until` are in the log, and it listens for URL hand-overs (or
// has said why not), which it does after every note of its start-up. A loaded
// machine may write any of them long after the version line.
bool startClient(QProcess& p, const Home& home, const QStringList& args = {},
                 const QByteArrayList& until = {}) {
    const SocketFile before(home);
    p.setProcessEnvironment(home.environment());
    p.start(kProgram, args);
    if (!p.waitForStarted(10000))
        return false;
    const QByteArray own = "Quillbarrow[" + QByteArray::number(p.processId()) + "] ";
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        const QByteArray log = readAll(home.log());
        const bool over =
            holdsLine(log, own + "no URL hand-over") || SocketFile(home).remadeSince(before);
        if (over && holdsLine(log, own + versionLine()) &&
            std::all_of(until.begin(), until.end(),
                        [&](const QByteArray& text) { return holdsLine(log, text); }))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Starts the program and waits until its start-up has written its version
// line, and then `until`, to its standard error, where the log stays when
// there is no log file (or, where a log file is given, into that, as a
// client that should not have it shows); what it wrote goes into err.
bool startClientOnStandardError(QProcess& p, const QProcessEnvironment& env, QByteArray& err,
                                const QStringList& args = {}, const QByteArray& until = {},
                                const QString& log = {}) {
    p.setProcessEnvironment(env);
    p.start(kProgram, args);
    if (!p.waitForStarted(10000))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
        const QByteArray written = err + (log.isEmpty() ? QByteArray() : readAll(log));
        if (written.contains(versionLine()) && written.contains(until))
            return true;
    }
    return false;
}

// The entry beside `path` that it was moved aside to; empty unless exactly one.
QString movedAside(const QString& path) {
    const QFileInfo info(path);
    const QStringList names =
        QDir(info.path())
            .entryList({info.fileName() + ".moved-aside-*"},
                       QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return names.size() == 1 ? info.path() + "/" + names[0] : QString();
}

// The log is a regular file of the user's alone, begun by this launch.
void checkFreshLog(const Home& home) {
    const struct stat st = lstatOf(home.log());
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(st.st_uid, getuid());
}

// A user other than root, for what only another user meets.
constexpr uid_t kUser = 4242;

// Has p run as the user.
void asUser(QProcess& p) {
    p.setChildProcessModifier([] {
        if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
            _exit(127);
    });
}

// Makes the home folder the user's and has p run as that user.
bool runAsUser(QProcess& p, const Home& home) {
    if (QProcess::execute("chown", {"-R", QString("%1:%1").arg(kUser), home.path()}) != 0)
        return false;
    asUser(p);
    return true;
}

// Each entry under a folder, without following links: its type, mode, owner
// and inode, and the bytes of a regular file.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const struct stat st = lstatOf(path);
        entries[path] = QByteArray::number(st.st_mode) + " " + QByteArray::number(st.st_uid) + " " +
                        QByteArray::number(st.st_ino) + " " +
                        (S_ISREG(st.st_mode) ? readAll(path) : QByteArray());
    }
    return entries;
}

// The entries under a folder that the client moved aside or kept aside.
QStringList asideUnder(const QString& folder) {
    QStringList found;
    for (const QString& path : snapshot(folder).keys()) {
        const QString name = QFileInfo(path).fileName();
        if (name.contains(".moved-aside-") || name.contains(".unreadable-"))
            found << path;
    }
    return found;
}

// Writes over a file in place, keeping its owner.
bool rewrite(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.exists() && f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(bytes) == bytes.size();
}

// A certificate database in folder whose module list names the marker
// library, which records each process that loads it in QB_MARKER_FILE.
bool makeMarkedDatabase(const QString& folder) {
    if (!QDir().mkpath(folder) ||
        QProcess::execute("certutil", {"-N", "-d", "sql:" + folder, "--empty-password"}) != 0)
        return false;
    QFile list(folder + "/pkcs11.txt");
    return list.open(QIODevice::Append) &&
           list.write("\nlibrary=" QB_BINARY_DIR "/tests/marker/libqbmarker.so\nname=Marker\n") > 0;
}

// What happens to the entries of a folder and of every folder under it from
// now on: each opened, read, made, changed, moved or removed.
class FolderWatch {
  public:
    explicit FolderWatch(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        QStringList folders{folder};
        QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            folders << it.next();
        for (const QString& f : folders) {
            const int wd =
                inotify_add_watch(fd_, f.toLocal8Bit().constData(), IN_ALL_EVENTS | IN_DONT_FOLLOW);
            if (wd < 0)
                watching_ = false;
            names_[wd] = f;
        }
    }
    ~FolderWatch() {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool watching() const { return fd_ >= 0 && watching_; }
    // Each event so far: the entry and the event's mask.
    QStringList events() const {
        QStringList seen;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                seen << names_.value(event->wd) + "/" +
                            (event->len ? QString::fromLocal8Bit(event->name) : QString()) + " " +
                            QString::number(event->mask, 16);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

  private:
    int fd_;
    bool watching_ = true;
    QMap<int, QString> names_;
};

void stopClient(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

  private slots:
    // A log of up to 4,194,304 bytes is appended to; a larger one starts
    // afresh; without the folder both are made for the user alone, and a
    // folder open to others becomes the user's alone.
    void logFile_data() {
        QTest::addColumn<qint64>("size");  // -1: no log folder
        QTest::addColumn<bool>("kept");
        QTest::newRow("exactly the limit") << qint64(4194304) << true;
        QTest::newRow("one byte over") << qint64(4194305) << false;
        QTest::newRow("small") << qint64(10) << true;
        QTest::newRow("no folder") << qint64(-1) << false;
    }

    void logFile() {
        QFETCH(qint64, size);
        QFETCH(bool, kept);
        Home home;
        QByteArray old;
        if (size >= 0) {
            old = QByteArray(size - 1, 'x') + '\n';
            QVERIFY(writeAt(home.log(), old));
            chmod(QFileInfo(home.log()).path().toLocal8Bit().constData(), 0755);
        }
        QProcess p;
        QVERIFY(startClient(p, home));
        stopClient(p);
        const QByteArray now = readAll(home.log());
        QCOMPARE(now.startsWith(old) && !old.isEmpty(), kept);
        if (!kept)
            QVERIFY(now.size() < 100000);
        QVERIFY(now.contains(versionLine()));
        struct stat st {};
        QCOMPARE(stat(home.log().toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(stat(QFileInfo(home.log()).path().toLocal8Bit().constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }

    // A log path that is a link to a document of the user's elsewhere: the
    // document stays as it was, the link itself is moved aside, and a fresh
    // log says what was there and where it went.
    void logLinkIsMovedAsideNotFollowed() {
        Home home;
        const QString document = home.path() + "/Documents/thesis.pdf";
        QByteArray bytes(6700000, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 31 % 251);
        QVERIFY(writeAt(document, bytes));
        chmod(document.toLocal8Bit().constData(), 0644);
        QVERIFY(QDir().mkpath(home.logFolder()));
        QVERIFY(QFile::link(document, home.log()));
        const ino_t link = lstatOf(home.log()).st_ino;

        QProcess p;
        QVERIFY(
            startClient(p, home, {}, {"was a link to " + document.toUtf8(), "moved aside to "}));
        stopClient(p);

        QCOMPARE(readAll(document), bytes);
        QCOMPARE(lstatOf(document).st_mode & 0777, mode_t(0644));
        const QString aside = movedAside(home.log());
        QVERIFY(!aside.isEmpty());
        QCOMPARE(lstatOf(aside).st_ino, link);
        QCOMPARE(QFileInfo(aside).symLinkTarget(), document);
        checkFreshLog(home);
        const QByteArray log = readAll(home.log());
        QVERIFY(log.contains(versionLine()));
        QVERIFY2(log.contains("was a link to " + document.toUtf8()), log.constData());
        QVERIFY2(log.contains("moved aside to " + aside.toUtf8()), log.constData());
    }

    // Whatever else stands at the log's path, or at its folder's, is moved
    // aside as it is (the same entry, nothing written into it or through it),
    // and a fresh log is begun.
    void otherThingsAtTheLogPathAreMovedAside_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("hard link to a document") << "hardlink";
        QTest::newRow("file of another user") << "foreign";
        QTest::newRow("log folder a link to the user's documents") << "folderlink";
    }

    void otherThingsAtTheLogPathAreMovedAside() {
        QFETCH(QString, kind);
        Home home;
        const QString documents = home.path() + "/Documents";
        // A file of the user's that must stay as it is.
        QString document = documents + "/notes.txt";
        const QByteArray words = "the user's own words\n";
        QString planted = home.log();
        QVERIFY(QDir().mkpath(home.logFolder()));
        const QByteArray log = home.log().toLocal8Bit();
        if (kind == "fifo") {
            QCOMPARE(mkfifo(log.constData(), 0600), 0);
            document.clear();
        } else if (kind == "folder") {
            document = home.log() + "/notes.txt";
        } else if (kind == "dangling") {
            QVERIFY(QFile::link(documents + "/absent.log", home.log()));
            document.clear();
        } else if (kind == "hardlink") {
            QVERIFY(writeAt(document, words));
            QCOMPARE(link(document.toLocal8Bit().constData(), log.constData()), 0);
        } else if (kind == "foreign") {
            if (getuid() != 0)
                QSKIP("needs root to give a file to another user");
            document = home.log();
            QVERIFY(writeAt(document, words));
            QCOMPARE(chown(log.constData(), 65534, 65534), 0);
        } else if (kind == "folderlink") {
            planted = home.logFolder();
            QVERIFY(QDir(planted).removeRecursively());
            document = documents + "/Quillbarrow.log";
            QVERIFY(QFile::link(documents, planted));
        }
        if (!document.isEmpty() && !QFile::exists(document))
            QVERIFY(writeAt(document, words));
        const struct stat before = lstatOf(planted);
        QVERIFY(before.st_ino != 0);

        QProcess p;
        QVERIFY(startClient(p, home, {}, {"moved aside to "}));
        stopClient(p);

        const QString aside = movedAside(planted);
        QVERIFY2(!aside.isEmpty(), qPrintable(planted));
        const struct stat after = lstatOf(aside);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
        if (!document.isEmpty()) {
            // The document itself, or inside what was moved aside.
            QString moved = document;
            if (document == planted)
                moved = aside;
            else if (document.startsWith(planted + "/"))
                moved = aside + document.mid(planted.size());
            QCOMPARE(readAll(moved), words);
        }
        QVERIFY(!QFile::exists(documents + "/absent.log"));
        checkFreshLog(home);
        const QByteArray text = readAll(home.log());
        QVERIFY(text.contains(versionLine()));
        QVERIFY2(text.contains("moved aside to " + aside.toUtf8()), text.constData());
    }

    // A link that cannot be moved aside (its folder is immutable) is not
    // written through either: the log stays on standard error and says why.
    void logLinkThatCannotBeMovedAsideLeavesTheLogOnStandardError() {
        if (getuid() != 0)
            QSKIP("needs root to make a folder immutable");
        Home home;
        const QString document = home.path() + "/Documents/notes.txt";
        const QByteArray words = "the user's own words\n";
        QVERIFY(writeAt(document, words));
        QVERIFY(QDir().mkpath(home.logFolder()));
        chmod(home.logFolder().toLocal8Bit().constData(), 0700);
        QVERIFY(QFile::link(document, home.log()));
        if (QProcess::execute("chattr", {"+i", home.logFolder()}) != 0)
            QSKIP("the file system has no immutable folders");
        const auto unlock = qScopeGuard([&] {
            QProcess::execute("chattr", {"-i", home.logFolder()});
        });

        QProcess p;
        QByteArray err;
        const QByteArray why = "log file " + home.log().toUtf8() + " is a link to " +
                               document.toUtf8() +
                               ", not a regular file of this user's own, and cannot be moved aside";
        const bool started = startClientOnStandardError(p, home.environment(), err, {}, why);
        stopClient(p);
        QVERIFY2(started, err.constData());
        QVERIFY2(err.contains(why), err.constData());
        QCOMPARE(readAll(document), words);
        QCOMPARE(QFileInfo(home.log()).symLinkTarget(), document);
    }

    // Launches that find the log over its limit at the same moment: it is
    // started afresh once, and every line of each stays whole.
    void twoLaunchesStartALargeLogAfreshTogether() {
        const QRegularExpression whole(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Quillbarrow\[\d+\] \S.*$)");
        for (int round = 0; round < 8; ++round) {
            Home home;
            QByteArray old;
            while (old.size() <= 4194304)
                old += "2024-01-01 00:00:00.000 Quillbarrow[1] an old line of an earlier run\n";
            QVERIFY(writeAt(home.log(), old));
            QProcess first;
            QProcess second;
            for (QProcess* p : {&first, &second}) {
                p->setProcessEnvironment(home.environment());
                p->start(kProgram);
            }
            QVERIFY(first.waitForStarted(10000) && second.waitForStarted(10000));
            const QByteArray firstLine =
                "Quillbarrow[" + QByteArray::number(first.processId()) + "] " + versionLine();
            const QByteArray secondLine =
                "Quillbarrow[" + QByteArray::number(second.processId()) + "] " + versionLine();
            // Bounded: a line lost for good shows as both never being there.
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 20000) {
                const QByteArray now = readAll(home.log());
                if (now.contains(firstLine) && now.contains(secondLine))
                    break;
                QTest::qWait(20);
            }
            stopClient(first);
            stopClient(second);
            const QByteArray log = readAll(home.log());
            QVERIFY2(log.contains(firstLine) && log.contains(secondLine),
                     qPrintable(QString("round %1:\n%2").arg(round).arg(log.left(4000))));
            QVERIFY2(log.size() < 100000 && !log.contains("an old line"),
                     qPrintable(QString("round %1").arg(round)));
            for (const QByteArray& line : log.split('\n')) {
                // The offscreen platform's own notice, which Qt writes whole.
                if (!line.isEmpty() && !line.startsWith("This plugin does not support "))
                    QVERIFY2(whole.match(QString::fromUtf8(line)).hasMatch(), line.constData());
            }
        }
    }

    // Only absent preferences are written; stored false values survive a
    // restart.
    void preferenceDefaults_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("close");
        QTest::addColumn<QByteArray>("validity");
        QTest::newRow("none stored") << QByteArray() << QByteArray("true") << QByteArray("true");
        QTest::newRow("both false")
            << QByteArray(R"({"AutomaticallyCloseWindow":false,"CheckValidity":false})")
            << QByteArray("false") << QByteArray("false");
        QTest::newRow("one false") << QByteArray(R"({"CheckValidity":false})") << QByteArray("true")
                                   << QByteArray("false");
    }

    void preferenceDefaults() {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, close);
        QFETCH(QByteArray, validity);
        Home home;
        if (!stored.isEmpty())
            QVERIFY(writeAt(home.prefs(), stored));
        for (int run = 0; run < 2; ++run) {
            QProcess p;
            QVERIFY(startClient(p, home));
            stopClient(p);
            const QByteArray prefs = readAll(home.prefs());
            QVERIFY2(prefs.contains("\"AutomaticallyCloseWindow\":" + close), prefs.constData());
            QVERIFY2(prefs.contains("\"CheckValidity\":" + validity), prefs.constData());
        }
    }

    // A settings file that does not read (a hand edit's trailing comma) is
    // kept aside with its bytes, the log says so, and the defaults hold.
    void unreadableSettingsAreKeptAside() {
        Home home;
        const QByteArray edited =
            R"({"QRKS.baseURL":"https://q.example/","QRKS.username":"anna","CheckValidity":false,})";
        QVERIFY(writeAt(home.prefs(), edited));
        const QByteArray line = "preferences file " + home.prefs().toUtf8() + " does not read";
        QProcess p;
        QVERIFY(startClient(p, home, {}, {line, "kept as "}));
        stopClient(p);
        const QStringList kept = QDir(QFileInfo(home.prefs()).path())
                                     .entryList({"preferences.json.unreadable-*"}, QDir::Files);
        QCOMPARE(kept.size(), qsizetype(1));
        const QString keptPath = QFileInfo(home.prefs()).path() + "/" + kept[0];
        QCOMPARE(readAll(keptPath), edited);
        const QByteArray log = readAll(home.log());
        QVERIFY2(log.indexOf(line) > log.indexOf(versionLine()), log.constData());
        QVERIFY2(log.contains("kept as " + keptPath.toUtf8()), log.constData());
        QCOMPARE(readAll(home.prefs()),
                 QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":true})"
                            "\n"));
    }

    // The defaults a launch stores before its log is open cannot be stored (a
    // file stands where the settings folder goes): the log says so once it is
    // open.
    void earlyWriteFailureReachesTheLog() {
        Home home;
        const QString folder = QFileInfo(home.prefs()).path();
        QVERIFY(writeAt(folder, "not a folder"));
        const QByteArray line = "cannot create the preferences folder " + folder.toUtf8();
        QProcess p;
        QVERIFY(startClient(p, home, {}, {line}));
        stopClient(p);
        const QByteArray log = readAll(home.log());
        QVERIFY2(log.indexOf(line) > log.indexOf(versionLine()), log.constData());
    }

    // A settings file kept with the user's other dotfiles through a link: the
    // defaults reach the file the link leads to, and the link stays.
    void linkedSettingsAreWrittenThrough() {
        Home home;
        const QString target = home.path() + "/dotfiles/quillbarrow.json";
        QVERIFY(writeAt(target, R"({"CheckValidity":false})"));
        QDir().mkpath(QFileInfo(home.prefs()).path());
        QVERIFY(QFile::link(target, home.prefs()));
        QProcess p;
        QVERIFY(startClient(p, home));
        stopClient(p);
        QVERIFY(QFileInfo(home.prefs()).isSymLink());
        QCOMPARE(readAll(target),
                 QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":false})"
                            "\n"));
    }

    // A settings link that leads to something that is no settings file, a
    // folder of the user's or the shell profile: both stay exactly as they
    // were, the link itself is kept aside in the client's folder, the defaults
    // go into a settings file of the client's own, and the log says where the
    // link led.
    void settingsLinkToSomethingElseIsLeftAlone_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("folder of the user's") << "notes";
        QTest::newRow("shell profile") << ".bashrc";
    }

    void settingsLinkToSomethingElseIsLeftAlone() {
        QFETCH(QString, name);
        Home home;
        const QString target = home.path() + "/" + name;
        if (name == ".bashrc") {
            QVERIFY(writeAt(target, "export PATH=$HOME/bin:$PATH\nalias ll='ls -l'\n"));
        } else {
            QVERIFY(writeAt(target + "/shopping.txt", "bread\n"));
            QVERIFY(writeAt(target + "/drafts/letter.txt", "Dear Anna,\n"));
        }
        QDir().mkpath(QFileInfo(home.prefs()).path());
        QVERIFY(QFile::link("../../" + name, home.prefs()));
        const ino_t link = lstatOf(home.prefs()).st_ino;
        const auto before = snapshot(target);
        const struct stat targetBefore = lstatOf(target);

        QProcess p;
        QVERIFY(startClient(p, home, {}, {"is a link to ../../" + name.toUtf8(), "kept as "}));
        stopClient(p);

        // Neither renamed nor written into, and nothing put beside it.
        const struct stat targetAfter = lstatOf(target);
        QCOMPARE(targetAfter.st_ino, targetBefore.st_ino);
        QCOMPARE(targetAfter.st_mode, targetBefore.st_mode);
        QCOMPARE(snapshot(target), before);
        if (name == ".bashrc")
            QCOMPARE(readAll(target),
                     QByteArray("export PATH=$HOME/bin:$PATH\nalias ll='ls -l'\n"));
        QCOMPARE(QDir(home.path()).entryList({name + ".*"}, QDir::AllEntries | QDir::Hidden),
                 QStringList());
        const QStringList kept =
            QDir(QFileInfo(home.prefs()).path())
                .entryList({"preferences.json.unreadable-*"}, QDir::AllEntries | QDir::System);
        QCOMPARE(kept.size(), qsizetype(1));
        const QString keptPath = QFileInfo(home.prefs()).path() + "/" + kept[0];
        QCOMPARE(lstatOf(keptPath).st_ino, link);
        QCOMPARE(QFileInfo(keptPath).symLinkTarget(), target);
        QVERIFY(S_ISREG(lstatOf(home.prefs()).st_mode));
        QCOMPARE(readAll(home.prefs()),
                 QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":true})"
                            "\n"));
        const QByteArray log = readAll(home.log());
        QVERIFY2(log.contains("preferences file " + home.prefs().toUtf8() + " is a link to ../../" +
                              name.toUtf8() + " (" +
                              QFileInfo(target).canonicalFilePath().toUtf8() + ")"),
                 log.constData());
        QVERIFY2(log.contains("kept as " + keptPath.toUtf8()), log.constData());
    }

    // What stands at the lock file's path and cannot serve as the user's own
    // lock file is moved aside, and the user's client stores its settings:
    // a lock file of root's (a launch with sudo that kept HOME), a read-only
    // one, a link, a folder, a FIFO. The next launch finds the new lock file
    // fit and the settings stored.
    void unusableLockFileIsMovedAside_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("root's file") << "root";
        QTest::newRow("read-only file") << "readonly";
        QTest::newRow("link to a document") << "link";
        QTest::newRow("folder") << "folder";
        QTest::newRow("FIFO") << "fifo";
    }

    void unusableLockFileIsMovedAside() {
        QFETCH(QString, kind);
        if (getuid() != 0)
            QSKIP("needs root to leave a file of root's and run the client as a user");
        Home home;
        const QString lock = home.prefs() + ".lock";
        const QByteArray lockPath = lock.toLocal8Bit();
        const QString document = home.path() + "/Documents/notes.txt";
        QVERIFY(writeAt(document, "the user's own words\n"));
        QVERIFY(writeAt(home.prefs(), R"({"CheckValidity":false})"));
        QProcess first;
        QVERIFY(runAsUser(first, home));
        if (kind == "root" || kind == "readonly") {
            QVERIFY(writeAt(lock, ""));
            QCOMPARE(chmod(lockPath.constData(), kind == "root" ? 0600 : 0400), 0);
            if (kind == "readonly")
                QCOMPARE(chown(lockPath.constData(), kUser, kUser), 0);
        } else if (kind == "link") {
            QVERIFY(QFile::link(document, lock));
            QCOMPARE(lchown(lockPath.constData(), kUser, kUser), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(lock));
            QCOMPARE(chown(lockPath.constData(), kUser, kUser), 0);
        } else {
            QCOMPARE(mkfifo(lockPath.constData(), 0600), 0);
            QCOMPARE(chown(lockPath.constData(), kUser, kUser), 0);
        }
        const struct stat planted = lstatOf(lock);

        QVERIFY(startClient(first, home, {}, {"moved aside to "}));
        stopClient(first);
        const QByteArray stored = R"({"AutomaticallyCloseWindow":true,"CheckValidity":false})"
                                  "\n";
        QCOMPARE(readAll(home.prefs()), stored);
        const QString aside = movedAside(lock);
        QVERIFY(!aside.isEmpty());
        QCOMPARE(lstatOf(aside).st_ino, planted.st_ino);
        QCOMPARE(lstatOf(aside).st_uid, planted.st_uid);
        const struct stat fresh = lstatOf(lock);
        QVERIFY(S_ISREG(fresh.st_mode));
        QCOMPARE(fresh.st_uid, kUser);
        QCOMPARE(readAll(document), QByteArray("the user's own words\n"));
        const QByteArray log = readAll(home.log());
        QVERIFY2(log.contains("moved aside to " + aside.toUtf8()), log.constData());

        QProcess second;
        QVERIFY(runAsUser(second, home));
        QVERIFY(startClient(second, home));
        stopClient(second);
        QCOMPARE(readAll(home.prefs()), stored);
        QCOMPARE(movedAside(lock), aside);
        QCOMPARE(lstatOf(lock).st_ino, fresh.st_ino);
        QVERIFY(!readAll(home.log()).contains("cannot lock"));
    }

    // A home on a file system that shows the user's files under another owner
    // (a network home whose id mapping fails): the folders and files that the
    // client makes there are its own. Three launches each open the log and
    // store the default that the settings lack, and nothing is moved aside.
    void homeThatShowsAnotherOwner() {
        if (getuid() != 0)
            QSKIP("needs root to mount a view and run the client as a user");
        Home home;
        const QString real = home.path() + "/real";
        const QString view = home.path() + "/view";
        QVERIFY(QDir().mkpath(real) && QDir().mkpath(view));
        QCOMPARE(QProcess::execute("chown", {"-R", QString("%1:%1").arg(kUser), home.path()}), 0);
        const ForeignOwnerView mount(real.toStdString(), view.toStdString(), 4343);
        QVERIFY2(mount.mounted(), "needs bindfs and /dev/fuse");
        home.at = view;
        for (int launch = 0; launch < 3; ++launch) {
            if (launch > 0)
                QVERIFY(rewrite(home.prefs(), R"({"CheckValidity":false})"));
            QProcess p;
            asUser(p);
            QVERIFY2(startClient(p, home), qPrintable(QString("launch %1").arg(launch)));
            stopClient(p);
            QCOMPARE(readAll(home.prefs()),
                     launch > 0
                         ? QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":false})"
                                      "\n")
                         : QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":true})"
                                      "\n"));
        }
        QCOMPARE(lstatOf(home.log()).st_uid, uid_t(4343));
        const QByteArray log = readAll(home.log());
        QCOMPARE(log.count(versionLine()), qsizetype(3));
        QVERIFY2(!log.contains("not stored"), log.constData());
        QCOMPARE(asideUnder(home.path()), QStringList());
    }

    // A launch as root where another user controls the home, the settings,
    // the log folder or the certificate database (sudo -E keeps the user's
    // HOME; XDG_CONFIG_HOME may be kept alone; a home of root's open to all
    // lets another user make the client's folders first) is refused before it
    // reads, makes or loads anything there: it ends by itself, saying why and
    // what to run instead. No file of the home is opened, every entry stays as
    // it was, and the library that his database's module list names never
    // loads.
    void rootLaunchIsRefusedWhereAnotherUserControls_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("withUrl");
        QTest::newRow("the user's home") << "home" << false;
        QTest::newRow("the user's home, with a URL") << "home" << true;
        QTest::newRow("root's HOME, the user's XDG_CONFIG_HOME") << "xdg" << false;
        QTest::newRow("root's home open to all, another user's log folder") << "log" << false;
        QTest::newRow("root's home open to all, another user's .pki") << "pki" << false;
    }

    void rootLaunchIsRefusedWhereAnotherUserControls() {
        QFETCH(QString, kind);
        QFETCH(bool, withUrl);
        if (getuid() != 0)
            QSKIP("needs root to launch as root where another user controls");
        Home home;
        TempDir markerDir("qbmarker");
        const QString marker = QString::fromStdString(markerDir.file("loaded"));
        QProcessEnvironment env = home.environment();
        env.insert("QB_MARKER_FILE", marker);
        QString watched = home.path();  // what another user controls
        QByteArray named;               // what the refusal names
        if (kind == "home") {
            QVERIFY(writeAt(home.prefs(), R"({"CheckValidity":false})"));
            QVERIFY(writeAt(home.log(), "2024-01-01 00:00:00.000 Quillbarrow[1] his line\n"));
            QVERIFY(makeMarkedDatabase(home.path() + "/.pki/nssdb"));
            QCOMPARE(QProcess::execute("chown", {"-R", "4242:4242", home.path()}), 0);
            named = home.path().toUtf8() + " is user 4242's";
        } else if (kind == "xdg") {
            watched = home.path() + "/xdg";
            QVERIFY(writeAt(watched + "/Quillbarrow/preferences.json", "{}"));
            QCOMPARE(QProcess::execute("chown", {"-R", "4242:4242", watched}), 0);
            env.insert("XDG_CONFIG_HOME", watched);
            named = watched.toUtf8() + " is user 4242's";
        } else {
            // Made by root beforehand, so that only what the user made first
            // stands in the way.
            QVERIFY(QDir().mkpath(QFileInfo(home.prefs()).path()));
            QCOMPARE(chmod(home.path().toLocal8Bit().constData(), 01777), 0);
            watched = home.path() + (kind == "log" ? "/.Quillbarrow" : "/.pki");
            if (kind == "log") {
                QVERIFY(writeAt(home.log(), "planted\n"));
            } else {
                QVERIFY(QDir().mkpath(home.logFolder()));
                QVERIFY(makeMarkedDatabase(watched + "/nssdb"));
            }
            QCOMPARE(QProcess::execute("chown", {"-R", "4343:4343", watched}), 0);
            named = watched.toUtf8() + " is user 4343's";
        }
        const auto before = snapshot(home.path());
        const FolderWatch watch(watched);
        QVERIFY(watch.watching());

        QProcess root;
        root.setProcessEnvironment(env);
        root.start(kProgram,
                   withUrl ? QStringList{"esign:%7B%22sessionId%22%3A%22x%22%7D"} : QStringList{});
        const bool ended = root.waitForFinished(20000);
        const QByteArray err = root.readAllStandardError();
        stopClient(root);
        QVERIFY2(ended, err.constData());
        QCOMPARE(root.exitStatus(), QProcess::NormalExit);
        QVERIFY(root.exitCode() != 0);
        QVERIFY2(err.contains("not starting as root: " + named + ". Run it as "), err.constData());
        QVERIFY2(err.contains("or as root with root's own home (sudo -H)"), err.constData());
        QCOMPARE(watch.events(), QStringList());
        QCOMPARE(snapshot(home.path()), before);
        QVERIFY(!QFile::exists(marker));
    }

    // Where another user's folder cannot be checked from root's launch (HOME
    // through the kernel's link to the working folder, whose path is too long
    // to read back) or makes a missing folder in a home open to all a link to
    // root's folders just as the client makes it, the launch is refused and
    // root's log folder and its log, over the size at which a launch starts
    // its own afresh, stay exactly as they were.
    void rootLaunchLeavesRootsFoldersAlone_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("HOME /proc/self/cwd, a path too long to read") << "long";
        QTest::newRow("missing folder in a home open to all, re-pointed") << "sticky";
    }

    void rootLaunchLeavesRootsFoldersAlone() {
        QFETCH(QString, kind);
        if (getuid() != 0)
            QSKIP("needs root to launch as root where another user controls");
        Home home;
        TempDir rootsDir("qbroots");
        const QString roots = QString::fromStdString(rootsDir.path());
        QVERIFY(writeAt(roots + "/log/Quillbarrow.log", QByteArray(4194305, 'r')));
        for (const QString& folder : {roots, roots + "/log"})
            QCOMPARE(chmod(folder.toLocal8Bit().constData(), 0755), 0);
        QCOMPARE(chmod((roots + "/log/Quillbarrow.log").toLocal8Bit().constData(), 0640), 0);
        const auto rootsBefore = snapshot(roots);

        QProcessEnvironment env = home.environment();
        QProcess root;
        QByteArray named;
        const QString deep = home.path() + "/deep";
        // A tree this deep outlives std::filesystem's removal.
        const auto removeDeep = qScopeGuard([&] { QProcess::execute("rm", {"-rf", deep}); });
        if (kind == "long") {
            // Twenty-five folders of 200 letters each, the last holding the
            // user's link to root's folder.
            const QString name(200, 'd');
            const QString steps = QString("cd %1 && ").arg(name).repeated(25);
            QCOMPARE(
                QProcess::execute(
                    "bash", {"-c", "mkdir -p '" + deep + "' && cd '" + deep + "' && " +
                                       QString("mkdir %1 && cd %1 && ").arg(name).repeated(25) +
                                       "ln -s '" + roots + "' .Quillbarrow"}),
                0);
            QCOMPARE(QProcess::execute("chown", {"-R", "-h", "4242:4242", deep}), 0);
            env.insert("HOME", "/proc/self/cwd");
            env.remove("XDG_CONFIG_HOME");
            root.setProcessEnvironment(env);
            root.start("bash", {"-c", "cd '" + deep + "' && " + steps + "exec \"$0\"", kProgram});
            named = "/cwd is a link that does not read";
        } else {
            // The user makes the missing folder a link to root's just as the
            // client opens it.
            QCOMPARE(chmod(home.path().toLocal8Bit().constData(), 01777), 0);
            const QString quillbarrow = home.path() + "/.Quillbarrow";
            env.insert("LD_PRELOAD", QB_BINARY_DIR "/tests/openfault/libopenfault.so");
            env.insert("QB_SWAP_AT", "open " + quillbarrow + " " + quillbarrow + " " + roots);
            // The sanitizer's runtime need not come first.
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") +
                                           (env.contains("ASAN_OPTIONS") ? ":" : "") +
                                           "verify_asan_link_order=0");
            root.setProcessEnvironment(env);
            root.start(kProgram);
            named = quillbarrow.toUtf8() + " is missing in " + home.path().toUtf8() +
                    ", which others can write";
        }
        const bool ended = root.waitForFinished(20000);
        const QByteArray err = root.readAllStandardError();
        stopClient(root);
        QCOMPARE(snapshot(roots), rootsBefore);
        QVERIFY2(ended, err.constData());
        QVERIFY(root.exitCode() != 0);
        QVERIFY2(err.contains(named), err.constData());
    }

    // Root with a home of its own, also one inside a folder that every user
    // may write (sticky, as /tmp is), stores its settings and writes its log
    // like any user.
    void rootWithItsOwnHomeStoresAndLogs_data() {
        QTest::addColumn<bool>("inShared");
        QTest::newRow("home of root's") << false;
        QTest::newRow("home of root's in a folder open to all") << true;
    }

    void rootWithItsOwnHomeStoresAndLogs() {
        QFETCH(bool, inShared);
        if (getuid() != 0)
            QSKIP("needs root to launch as root");
        Home home;
        if (inShared) {
            const QString shared = home.path() + "/shared";
            QVERIFY(QDir().mkpath(shared + "/root"));
            QCOMPARE(chmod(shared.toLocal8Bit().constData(), 01777), 0);
            QCOMPARE(chmod((shared + "/root").toLocal8Bit().constData(), 0700), 0);
            home.at = shared + "/root";
        }
        QProcess p;
        QVERIFY(startClient(p, home));
        stopClient(p);
        checkFreshLog(home);
        QCOMPARE(readAll(home.prefs()),
                 QByteArray(R"({"AutomaticallyCloseWindow":true,"CheckValidity":true})"
                            "\n"));
    }

    // A home in a folder that every user may write (HOME /tmp, a shared
    // scratch folder) where another user made the log folder, the log and
    // the settings first: no line of the user's reaches that log, which stays
    // as it was, nothing there changes, and the log goes to standard error,
    // saying why once.
    void plantedLogInASharedHomeIsNotUsed() {
        if (getuid() != 0)
            QSKIP("needs root to plant files as another user and run the client as a user");
        Home home;
        QCOMPARE(chmod(home.path().toLocal8Bit().constData(), 0755), 0);
        const QString shared = home.path() + "/shared";
        QVERIFY(QDir().mkpath(shared));
        QCOMPARE(chmod(shared.toLocal8Bit().constData(), 01777), 0);
        home.at = shared;
        const QByteArray planted = "planted\n";
        QVERIFY(writeAt(home.log(), planted));
        QVERIFY(writeAt(home.prefs(), R"({"CheckValidity":false})"));
        QCOMPARE(chmod(home.log().toLocal8Bit().constData(), 0666), 0);
        for (const QString& folder : {shared + "/.Quillbarrow", shared + "/.config"}) {
            QCOMPARE(QProcess::execute("chmod", {"-R", "go+rX", folder}), 0);
            QCOMPARE(QProcess::execute("chown", {"-R", "4343:4343", folder}), 0);
        }
        QCOMPARE(chown(home.runtime().toLocal8Bit().constData(), kUser, kUser), 0);
        const auto before = snapshot(shared);

        const QByteArray url =
            "esign:%7B%22sessionUrl%22%3A%22https%3A%2F%2F127.0.0.1%3A1%2Fs%22%2C"
            "%22sessionId%22%3A%22planted-4711%22%7D";
        QProcess p;
        asUser(p);
        QByteArray err;
        const bool started = startClientOnStandardError(
            p, home.environment(), err, {QString::fromLatin1(url)}, "URL: " + url, home.log());
        stopClient(p);
        err += p.readAllStandardError();
        QVERIFY2(started, err.constData());
        QCOMPARE(snapshot(shared), before);
        QCOMPARE(readAll(home.log()), planted);
        QCOMPARE(err.count("log folder " + home.logFolder().toUtf8() +
                           " is a folder of user 4343, not a folder of this user's own, and "
                           "cannot be moved aside"),
                 qsizetype(1));
        QCOMPARE(err.count("logging to standard error"), qsizetype(1));
        QCOMPARE(err.count("preferences file " + home.prefs().toUtf8()), qsizetype(1));
    }

    // Temporary settings files that writes killed before their rename left
    // (a whole copy of the settings each) are removed by the next launch;
    // files of other names stay.
    void leftoverTemporaryFilesAreRemovedAtLaunch() {
        Home home;
        const QString folder = QFileInfo(home.prefs()).path();
        const QByteArray settings = R"({"AutomaticallyCloseWindow":false,"CheckValidity":true})"
                                    "\n";
        QVERIFY(writeAt(home.prefs(), settings));
        const QStringList leftovers = {"preferences.json.tmp-0123456789ab",
                                       "preferences.json.tmp-a1b2c3d4e5f6"};
        const QStringList others = {"preferences.json.tmp-notes", "preferences.json.tmp-0123",
                                    "other.json.tmp-0123456789ab"};
        for (const QString& name : leftovers + others)
            QVERIFY(writeAt(folder + "/" + name, settings));

        QProcess p;
        QVERIFY(startClient(p, home));
        stopClient(p);

        for (const QString& name : leftovers)
            QVERIFY2(!QFile::exists(folder + "/" + name), qPrintable(name));
        for (const QString& name : others)
            QCOMPARE(readAll(folder + "/" + name), settings);
        QCOMPARE(readAll(home.prefs()), settings);
    }

    // A second launch hands its URL to the running client and ends without
    // writing a line of its own into the log.
    void secondLaunchForwardsItsUrl() {
        Home home;
        QProcess first;
        QVERIFY(startClient(first, home));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.runtime() + "/quillbarrow.socket"), 10000);
        const QByteArray prefsBefore = readAll(home.prefs());

        QProcess second;
        second.setProcessEnvironment(home.environment());
        second.start(kProgram, {"esign:%7B%ZZ"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        const qint64 secondPid = second.processId();

        QTRY_VERIFY_WITH_TIMEOUT(readAll(home.log()).contains("URL: esign:%7B%ZZ"), 10000);
        stopClient(first);
        const QByteArray log = readAll(home.log());
        QCOMPARE(log.count(versionLine()), qsizetype(1));
        QVERIFY(!log.contains("Quillbarrow[" + QByteArray::number(secondPid) + "]"));
        QCOMPARE(readAll(home.prefs()), prefsBefore);
    }

    // The running client stopped past the second launch's wait: the launch
    // opens its URL itself, and the client, once it runs again, does not.
    void stoppedClientDoesNotOpenAHandedUrlAgain() {
        Home home;
        QProcess first;
        QVERIFY(startClient(first, home));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.runtime() + "/quillbarrow.socket"), 10000);
        kill(pid_t(first.processId()), SIGSTOP);
        const QByteArray url = "esign:%7B%22stopped%22%7D";
        QProcess second;
        QVERIFY(startClient(second, home, {QString::fromLatin1(url)}));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(home.log()).contains("URL: " + url), 20000);
        kill(pid_t(first.processId()), SIGCONT);
        // The first client comes to the URL: it drops it (or opens it again).
        QTRY_VERIFY_WITH_TIMEOUT(readAll(home.log()).contains("URL hand-over dropped") ||
                                     readAll(home.log()).count("URL: " + url) > 1,
                                 20000);
        stopClient(second);
        stopClient(first);
        QCOMPARE(readAll(home.log()).count("URL: " + url), qsizetype(1));
    }

    // Installed into a prefix: the program, the desktop entry that registers
    // "esign:" URLs, its icon and the deployment file.
    void installsWithItsDesktopEntry() {
        TempDir prefix("qbprefix");
        const QString root = QString::fromStdString(prefix.path());
        QProcess install;
        install.start("cmake", {"--install", QB_BINARY_DIR, "--prefix", root});
        QVERIFY(install.waitForFinished(60000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
        QVERIFY(QFileInfo(root + "/bin/quillbarrow").isExecutable());
        QVERIFY(QFile::exists(root + "/share/icons/hicolor/scalable/apps/quillbarrow.svg"));
        QVERIFY(QFile::exists(root + "/share/quillbarrow/deployment.conf"));
        const QString entry = root + "/share/applications/quillbarrow.desktop";
        QProcess validate;
        validate.start("desktop-file-validate", {entry});
        QVERIFY(validate.waitForFinished(30000));
        QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        const QByteArray text = readAll(entry);
        QVERIFY(text.contains("\nMimeType=x-scheme-handler/esign;\n"));
        QVERIFY(text.contains("\nExec=quillbarrow %u\n"));

        // With the prefix among the desktop's data folders, xdg-open hands an
        // "esign:" URL to the installed program.
        Home home;
        QProcessEnvironment env = home.environment();
        env.insert("PATH", root + "/bin:/usr/bin:/bin");
        env.insert("XDG_DATA_DIRS", root + "/share:/usr/share");
        // No desktop named, so xdg-open takes the registered handler itself.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
            env.remove(name);
        env.insert("DISPLAY", ":0");  // xdg-open asks for one; the client stays offscreen
        QProcess open;
        open.setProcessEnvironment(env);
        open.start("xdg-open", {"esign:%7B%22installed%22%7D"});
        QVERIFY(open.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(home.log()).contains("URL: esign:%7B%22installed%22%7D"),
                                 20000);
        // The client's own id from its log line ends it; xdg-open waits for it.
        const QByteArray log = readAll(home.log());
        const qsizetype at = log.indexOf("Quillbarrow[") + 12;
        const pid_t client = log.mid(at, log.indexOf(']', at) - at).toInt();
        QVERIFY(client > 0);
        kill(client, SIGTERM);
        QVERIFY(open.waitForFinished(10000));
    }
};

QB_APP_TEST_MAIN(StartupTest)
#include "test_startup.moc"
