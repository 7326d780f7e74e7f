// The preferences window: what it shows at first, which Apply button an edit
// enables, the validation of each group, and that values reach the settings
// file.
#include <signal.h>
#include <sys/resource.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cstdlib>

#include "app/ViewControllerPreferences.h"
#include "platform/FilePreferences.h"
#include "platform/MemoryPreferences.h"
#include "platform/Preferences.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/TempDir.h"

using namespace qb;
using namespace qb::test;

namespace {

// Names the three widgets of one service's group by their object names, and gives the prefix of
// that service's preference keys, for example "QRKS" for "QRKS.baseURL" and "QRKS.username".
struct Group {
    const char* prefix;
    const char* url;
    const char* user;
    const char* apply;
};
// The two groups. Tests that loop over both take the entry that is not being edited as the "other"
// group, and check that its keys stay unwritten.
const Group kGroups[] = {
    {"QRKS", "qrksBaseURL", "qrksUsername", "qrksApply"},
    {"ARKS", "arksBaseURL", "arksUsername", "arksApply"},
};

// Looks up a widget by object name. A name that is missing ends the run through qFatal, so no
// check goes on to dereference a null pointer.
template <typename T>
T* child(QWidget& w, const char* name) {
    auto* found = w.findChild<T*>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Turns the recorded alerts into their texts, kept in the order they were recorded. A single
// vector comparison then checks both how many alerts came and what each one said.
std::vector<std::string> alertTexts(const AlertRecorder& alerts) {
    std::vector<std::string> out;
    for (const auto& e : alerts.entries())
        out.push_back(e.alert.text);
    return out;
}

}  // namespace

// The TempDir lives as long as the test object. It holds the deployment file and the settings
// files that every test function uses.
class PreferencesViewTest : public QObject {
    Q_OBJECT

    TempDir dir;

  private slots:
    void initTestCase() {
        writeFile(dir.file("deployment.conf"),
                  "qrks-default-host = qrks.example\narks-default-host = arks.example\n");
        setenv("QUILLBARROW_DEPLOYMENT", dir.file("deployment.conf").c_str(), 1);
    }

    // Each test function starts with an empty in-memory store, so no value stored by one test
    // shows up in the next. Tests that need a real file replace this store themselves.
    void init() { setPreferences(std::make_shared<MemoryPreferences>()); }

    // With an empty store, the fields show the defaults taken from the deployment file but never
    // write them. With stored values, the fields show those values, and an empty stored ARKS URL
    // still shows the default. In both cases Apply starts disabled.
    void showsStoredValuesOrTheDefaults() {
        {
            // The block ends the first view before the store is filled. The second view then reads
            // the new values when it is built, not the first view's.
            ViewControllerPreferences view;
            QCOMPARE(child<QLineEdit>(view, "qrksBaseURL")->text(),
                     QString("https://qrks.example/"));
            QCOMPARE(child<QLineEdit>(view, "arksBaseURL")->text(),
                     QString("https://arks.example/remotesign/"));
            QCOMPARE(child<QLineEdit>(view, "qrksUsername")->text(), QString());
            QCOMPARE(child<QLineEdit>(view, "arksUsername")->text(), QString());
            QVERIFY(!child<QCheckBox>(view, "loggingHTTPResponses")->isChecked());
            QVERIFY(!child<QPushButton>(view, "qrksApply")->isEnabled());
            QVERIFY(!child<QPushButton>(view, "arksApply")->isEnabled());
            QVERIFY2(!preferences()->getString("QRKS.baseURL"), "defaults are only shown");
        }
        auto prefs = preferences();
        prefs->setString("QRKS.baseURL", "https://mine.example/q/");
        prefs->setString("QRKS.username", "alice");
        prefs->setString("ARKS.baseURL", "");  // empty reads as not stored
        prefs->setString("ARKS.username", "bob");
        prefs->setBool("logging.HTTPResponses", true);
        ViewControllerPreferences view;
        QCOMPARE(child<QLineEdit>(view, "qrksBaseURL")->text(), QString("https://mine.example/q/"));
        QCOMPARE(child<QLineEdit>(view, "qrksUsername")->text(), QString("alice"));
        QCOMPARE(child<QLineEdit>(view, "arksBaseURL")->text(),
                 QString("https://arks.example/remotesign/"));
        QCOMPARE(child<QLineEdit>(view, "arksUsername")->text(), QString("bob"));
        QVERIFY(child<QCheckBox>(view, "loggingHTTPResponses")->isChecked());
        QVERIFY(!child<QPushButton>(view, "qrksApply")->isEnabled());
    }

    // Builds a fresh view for each field, so the result of one edit cannot carry into the next.
    // rfind(..., 0) == 0 tests for a prefix. For "arksUsername" the flag qrks is false, so only
    // arksApply is expected to be enabled.
    void anEditEnablesOnlyItsGroupsApply() {
        for (const auto& edited : {"qrksBaseURL", "qrksUsername", "arksBaseURL", "arksUsername"}) {
            ViewControllerPreferences view;
            view.show();
            QTest::keyClicks(child<QLineEdit>(view, edited), "x");
            const bool qrks = std::string(edited).rfind("qrks", 0) == 0;
            QCOMPARE(child<QPushButton>(view, "qrksApply")->isEnabled(), qrks);
            QCOMPARE(child<QPushButton>(view, "arksApply")->isEnabled(), !qrks);
        }
    }

    // Each value through the Apply button of each group: the alert, what is
    // stored, and the Apply button afterwards.
    void applyValidatesThenStores() {
        // Each row gives a URL, a user name and either the one alert that is expected or nullptr
        // for "stored". The rows accept empty values and a URL with a port and a query. They
        // reject any scheme other than lowercase https, a URL with no host, and any blank inside
        // or around the name. When both values are wrong, only the URL alert is expected.
        const struct {
            const char* name;
            QString url;
            QString user;
            const char* alert;  // nullptr: stored
        } cases[] = {
            {"https URL and name", "https://svc.example/base/", "alice", nullptr},
            {"port and query kept", "https://svc.example:444/a?b=c", "a.b@c", nullptr},
            {"both empty", "", "", nullptr},
            {"empty URL, a name", "", "alice", nullptr},
            {"http", "http://svc.example/", "alice", "Wrong URL!"},
            {"scheme in capitals", "HTTPS://svc.example/", "alice", "Wrong URL!"},
            {"scheme and colon only", "https:", "alice", "Wrong URL!"},
            {"no host", "https://", "alice", "Wrong URL!"},
            {"empty host with a path", "https:///base/", "alice", "Wrong URL!"},
            {"no scheme", "svc.example/base", "alice", "Wrong URL!"},
            {"does not parse", "https://svc example/", "alice", "Wrong URL!"},
            {"leading blank", "https://svc.example/", " alice", "Wrong username!"},
            {"trailing blank", "https://svc.example/", "alice ", "Wrong username!"},
            {"tab", "https://svc.example/", "al\tice", "Wrong username!"},
            {"no-break space", "https://svc.example/", QString::fromUtf8("al\u00A0ice"),
             "Wrong username!"},
            {"ideographic space", "https://svc.example/", QString::fromUtf8("al\u3000ice"),
             "Wrong username!"},
            {"both wrong: the URL first", "http://svc.example/", "a b", "Wrong URL!"},
        };
        // Runs every case once per group. other is whichever group is not being edited.
        for (const auto& group : kGroups) {
            const Group& other = &group == &kGroups[0] ? kGroups[1] : kGroups[0];
            for (const auto& c : cases) {
                const QByteArray what = QByteArray(group.prefix) + ": " + c.name;
                // A fresh store for each case, seeded with "old" values. A rejected Apply can then
                // be seen to leave them in place.
                setPreferences(std::make_shared<MemoryPreferences>());
                preferences()->setString(std::string(group.prefix) + ".baseURL", "https://old/");
                preferences()->setString(std::string(group.prefix) + ".username", "old");
                AlertRecorder alerts;
                ViewControllerPreferences view;
                view.show();
                auto* url = child<QLineEdit>(view, group.url);
                auto* user = child<QLineEdit>(view, group.user);
                auto* apply = child<QPushButton>(view, group.apply);
                // The typed key is a user edit, which the previous test shows enables this group's
                // Apply. setText then puts in the exact value to be validated.
                QTest::keyClicks(url, "x");
                url->setText(c.url);
                user->setText(c.user);
                QTest::mouseClick(apply, Qt::LeftButton);

                const std::string prefix = group.prefix;
                // A rejected value gives exactly the expected alert, keeps Apply enabled so the
                // user can retry, and leaves the old values stored.
                if (c.alert) {
                    QCOMPARE(alertTexts(alerts), std::vector<std::string>{c.alert});
                    QVERIFY2(apply->isEnabled(), what);
                    QCOMPARE(preferences()->stringValue(prefix + ".baseURL"),
                             std::string("https://old/"));
                    QCOMPARE(preferences()->stringValue(prefix + ".username"), std::string("old"));
                } else {
                    // An accepted pair raises no alert, disables Apply again, and is stored
                    // exactly as entered. That includes the empty strings in the "both empty" row.
                    QVERIFY2(alerts.entries().empty(), what);
                    QVERIFY2(!apply->isEnabled(), what);
                    QCOMPARE(preferences()->getString(prefix + ".baseURL"),
                             std::optional<std::string>(c.url.toStdString()));
                    QCOMPARE(preferences()->getString(prefix + ".username"),
                             std::optional<std::string>(c.user.toStdString()));
                }
                // The group that was not edited must gain no keys, whether this group's Apply
                // succeeded or failed.
                QVERIFY2(!preferences()->getString(std::string(other.prefix) + ".baseURL"), what);
                QVERIFY2(!preferences()->getString(std::string(other.prefix) + ".username"), what);
            }
        }
    }

    // The checkbox has no Apply button. Each click writes the new state at once: the first click
    // stores true and the second stores false. Neither click writes any URL as a side effect.
    void loggingSwitchIsStoredAtOnce() {
        ViewControllerPreferences view;
        view.show();
        auto* box = child<QCheckBox>(view, "loggingHTTPResponses");
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(preferences()->getBool("logging.HTTPResponses"), std::optional<bool>(true));
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(preferences()->getBool("logging.HTTPResponses"), std::optional<bool>(false));
        QVERIFY(!preferences()->getString("QRKS.baseURL"));
    }

    // The view is destroyed at the end of the block. A second FilePreferences then reads the file
    // back from disk, so the check depends only on what was written. The ARKS URL field showed the
    // default, so Apply stores that default together with the typed name. QRKS was never applied
    // and so is absent.
    void appliedValuesReachTheSettingsFile() {
        const std::string path = dir.file("preferences.json");
        setPreferences(std::make_shared<FilePreferences>(path));
        {
            ViewControllerPreferences view;
            view.show();
            QTest::keyClicks(child<QLineEdit>(view, "arksUsername"), "carol");
            QTest::mouseClick(child<QPushButton>(view, "arksApply"), Qt::LeftButton);
            QTest::mouseClick(child<QCheckBox>(view, "loggingHTTPResponses"), Qt::LeftButton);
        }
        FilePreferences reread(path);
        QCOMPARE(reread.getString("ARKS.username"), std::optional<std::string>("carol"));
        QCOMPARE(reread.getString("ARKS.baseURL"),
                 std::optional<std::string>("https://arks.example/remotesign/"));
        QCOMPARE(reread.getBool("logging.HTTPResponses"), std::optional<bool>(true));
        QVERIFY(!reread.getString("QRKS.baseURL"));
    }

    // With the disk full, Apply and the logging switch tell the user, Apply
    // stays enabled, and the file and the values in effect stay as they were.
    void aFailedWriteIsShown() {
        // The exact bytes expected to survive on disk while writes fail.
        const std::string path = dir.file("full.json");
        const std::string stored = R"({"QRKS.baseURL":"https://old/","QRKS.username":"old"})"
                                   "\n";
        writeFile(path, stored);
        setPreferences(std::make_shared<FilePreferences>(path));
        AlertRecorder alerts;
        ViewControllerPreferences view;
        view.show();
        auto* url = child<QLineEdit>(view, "qrksBaseURL");
        auto* apply = child<QPushButton>(view, "qrksApply");
        auto* logging = child<QCheckBox>(view, "loggingHTTPResponses");
        QTest::keyClicks(url, "x");
        url->setText("https://new.example/");

        // Keeps the current file-size limit so it can be restored after the two clicks.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit full = saved;
        // A one-byte limit makes every write of the settings file fail. Ignoring SIGXFSZ makes the
        // failing write return an error instead of ending the test process.
        full.rlim_cur = 1;
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &full);
        QTest::mouseClick(apply, Qt::LeftButton);
        QTest::mouseClick(logging, Qt::LeftButton);
        // The limit and the signal handling are restored before any check. A failed QVERIFY
        // returns early, so checking first would leave the process limited.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_DFL);

        // One alert for Apply and one for the checkbox. The checkbox goes back to unchecked, and
        // both the file and the values in effect keep what was there before.
        QCOMPARE(alertTexts(alerts), (std::vector<std::string>{"Failed to save the settings!",
                                                               "Failed to save the settings!"}));
        QVERIFY(apply->isEnabled());
        QVERIFY(!logging->isChecked());
        QCOMPARE(readFile(path), stored);
        QCOMPARE(preferences()->getString("QRKS.baseURL"),
                 std::optional<std::string>("https://old/"));
        QVERIFY(!preferences()->getBool("logging.HTTPResponses"));

        // With room again, the same Apply stores.
        alerts.clear();
        // Nothing is typed again: the field still holds the new URL, and Apply, still enabled, now
        // writes it to the file.
        QTest::mouseClick(apply, Qt::LeftButton);
        QVERIFY(alerts.entries().empty());
        QVERIFY(!apply->isEnabled());
        QCOMPARE(FilePreferences(path).getString("QRKS.baseURL"),
                 std::optional<std::string>("https://new.example/"));
    }

    // showPreferences opens the window the first time and brings the same window forward on the
    // second call. After close, the QPointer is expected to clear while the event loop runs, which
    // means the window is deleted. A later call then builds a new window.
    void oneWindowOpenedOrBroughtForward() {
        QPointer<ViewControllerPreferences> first = ViewControllerPreferences::showPreferences();
        QVERIFY(first->isVisible());
        QCOMPARE(ViewControllerPreferences::showPreferences(), first.data());
        first->close();
        QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }));
        QPointer<ViewControllerPreferences> second = ViewControllerPreferences::showPreferences();
        QVERIFY(second);
        second->close();
    }
};

QB_APP_TEST_MAIN(PreferencesViewTest)
#include "test_preferences_view.moc"
