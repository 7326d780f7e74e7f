// The main window against the mock signing service (its own process) with the
// certificate store's provider on a real NSS database: every mode from the URL
// to the last request, the cancel-and-close matrix, and the window's end.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>

#include "app/AppDelegate.h"
#include "app/ApplicationUi.h"
#include "app/DocumentTableModel.h"
#include "app/SessionRun.h"
#include "app/ViewController.h"
#include "certificates/IdentityChooser.h"
#include "platform/MemoryPreferences.h"
#include "platform/Preferences.h"
#include "platform/Sleep.h"
#include "session/SigningSession.h"
#include "tests/app/support/AppSessionSupport.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/TestSigningProvider.h"

using namespace qb;
using namespace qb::test;

namespace {

// The timeout, in milliseconds, for waits on work that crosses to the mock service's process.
constexpr int kWait = 20000;

// Whether the widget, drawn on its own, shows nothing but its background.
bool drawsNothing(QWidget* widget) {
    // grab renders the widget on its own, without whatever lies behind it in the window.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Every pixel is compared with the top-left one; any difference means something was
            // drawn. An image of zero size counts as drawing nothing.
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
        }
    }
    return true;
}

}  // namespace

// For each test, init makes a fresh delegate with in-memory preferences and a scripted chooser
// that picks the first identity; cleanup drains the workers before the delegate goes.
class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AlertRecorder> alerts_;
    // The index the scripted chooser returns; nullopt makes it decline, as a dismissed dialog
    // would.
    std::optional<size_t> chooserAnswer_;
    // Saved in initTestCase before scriptChooser replaces it, so modes can put the real dialog
    // back for its run.
    IdentityChooser storeChooser_;  // the application's dialog
    // Recreated in init and reset in cleanup, only after drainWorkers has succeeded.
    std::unique_ptr<AppDelegate> delegate_;

    // Every test opens its window through the same delegate that cleanup later destroys.
    ViewController* open(const MockSigningService& mock, const std::string& id,
                         const std::string& mode) {
        return openWindow(*delegate_, mock, id, mode);
    }

    // Waits for the session data on screen.
    static bool ready(ViewController* w) { return w->spNameLabel()->text() == "Demo Service"; }

    // Most tests answer the store's chooser from a script.
    void scriptChooser() {
        // An answer beyond the offered identities is turned into nullopt. For example, an answer
        // of 0 with one identity returns 0, and with none it returns nullopt.
        setIdentityChooser([this](const IdentityChooserRequest& r) -> std::optional<size_t> {
            if (chooserAnswer_ && *chooserAnswer_ < r.identities.size())
                return chooserAnswer_;
            return std::nullopt;
        });
    }

  private slots:
    void initTestCase() {
        // The application's main thread, dialogs and chooser; alerts recorded.
        installApplicationUi();
        alerts_ = std::make_unique<AlertRecorder>();
        signingStore();
        // The application's own chooser is captured here, before scriptChooser overwrites it.
        storeChooser_ = identityChooser();
        scriptChooser();
        // A 30 ms pause lets the tests with automatic close on finish quickly;
        // automaticClosePauseLeavesTheRestWorking raises it for itself and then sets it back.
        ViewController::setAutomaticClosePause(std::chrono::milliseconds(30));
        // The one-second waits between asks for unsigned hashes, shortened.
        setSleepFunction([](std::chrono::milliseconds) {
            // Each wait still yields to other threads, only for 5 ms instead of the requested
            // time.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }

    void cleanupTestCase() {
        // Both hooks are reset to empty functions, so nothing scripted outlives the test case.
        setIdentityChooser({});
        setSleepFunction({});
    }

    void init() {
        // modes installs the real dialog, so the script is put back before every test.
        scriptChooser();
        setPreferences(std::make_shared<MemoryPreferences>());
        delegate_ = std::make_unique<AppDelegate>();
        // The default answer is the first identity offered.
        chooserAnswer_ = 0;
        alerts_->clear();
    }

    void cleanup() {
        // Outstanding workers must finish before the delegate and its windows are destroyed, and
        // the test fails if they do not.
        QVERIFY(drainWorkers());
        delegate_.reset();
    }

    // Each mode from the URL to its last request, with the box on and off.
    void modes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("box");
        QTest::addColumn<QStringList>("requests");
        // Certificate selection alone ends once the certificate is posted.
        const QStringList select = {"whitelist", "session", "certificate"};
        // Two HTTP 202 replies before the unsigned hashes come.
        const QStringList both = {"whitelist",      "session",        "certificate",
                                  "unsignedHashes", "unsignedHashes", "unsignedHashes",
                                  "signedHashes"};
        // Signing alone posts signed hashes without first asking for a certificate or for unsigned
        // hashes.
        const QStringList sign = {"whitelist", "session", "signedHashes"};
        QTest::newRow("select certificate, box on") << "SELECT_CERTIFICATE" << true << select;
        QTest::newRow("select certificate, box off") << "SELECT_CERTIFICATE" << false << select;
        QTest::newRow("select and sign, box on") << "SELECT_CERTIFICATE_AND_SIGN" << true << both;
        QTest::newRow("select and sign, box off") << "SELECT_CERTIFICATE_AND_SIGN" << false << both;
        QTest::newRow("sign, box on") << "SIGN" << true << sign;
        QTest::newRow("sign, box off") << "SIGN" << false << sign;
    }

    void modes() {
        QFETCH(QString, mode);
        QFETCH(bool, box);
        QFETCH(QStringList, requests);
        const std::string m = mode.toStdString();
        // The pending count in the script sets how many pending replies the service gives before
        // the unsigned hashes.
        MockSigningService mock(R"({"sessions": [)" + sessionScript("m1", m, R"("pending": 2)") +
                                "]}");
        ViewController* w = open(mock, "m1", m);
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        QVERIFY(ready(w));
        QCOMPARE(w->sessionIdLabel()->text(), QString("m1"));
        QCOMPARE(w->messageView()->toPlainText(), QString("Please sign"));
        // Waiting for the user, the empty progress bar is not drawn, lest it
        // look like a text field; it keeps its place.
        QVERIFY(drainWorkers());
        QVERIFY(drawsNothing(w->progressIndicator()));
        QVERIFY(w->progressIndicator()->isVisible());
        // The box is set before OK, and its value is stored in preferences, as checked further
        // down.
        w->automaticallyCloseWindowBox()->setChecked(box);

        // The user picks the demo identity in the store's chooser.
        setIdentityChooser(storeChooser_);
        DialogDriver driver;
        QStringList offered;
        // SIGN uses no chooser, so no dialog is expected and offered stays empty.
        if (mode != "SIGN") {
            driver.expect("IdentityChooserDialog")
                .inspect([&](QWidget* d) {
                    // The loop also stops at once if the dialog has no certificates table.
                    auto* table = d->findChild<QTableWidget*>("certificates");
                    for (int row = 0; table && row < table->rowCount(); ++row)
                        offered << table->item(row, 0)->text();
                })
                .selectRow("certificates", 0)
                .press("okButton");
        }
        w->okButton()->click();
        QVERIFY(driver.waitUntilDone());
        // The demo store offers exactly one identity in the chooser.
        QCOMPARE(offered, mode == "SIGN" ? QStringList() : QStringList({"Demo Signer"}));
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        // The list of requests must match exactly, including how many times the unsigned hashes
        // were asked for.
        QCOMPARE(endpointsSeen(mock), requests);
        QCOMPARE(alertTexts(*alerts_), QStringList());
        // Each posted signature set is marked valid and covers both documents of the script.
        for (const auto& posted : mock.records("signedHashes")) {
            QCOMPARE(posted.valid, std::optional<bool>(true));
            QCOMPARE(posted.documents.size(), size_t(2));
        }
        // The box's state is saved as the AutomaticallyCloseWindow preference when the session
        // finishes.
        QCOMPARE(preferences()->getBool("AutomaticallyCloseWindow"), std::optional<bool>(box));
        // Once finished, every start control is off and Cancel is retitled Close.
        QVERIFY(!w->okButton()->isEnabled());
        QVERIFY(!w->contextMenuButton()->isEnabled());
        QVERIFY(!w->qrCodeButton()->isEnabled());
        QCOMPARE(w->cancelButton()->text(), QString("Close"));
        if (box) {
            // With the box on, the window hides by itself after the shortened pause.
            QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
        } else {
            // With the box off, the window is still visible after 100 ms, well past the 30 ms
            // pause, and Close hides it at once.
            QTest::qWait(100);
            QVERIFY(w->isVisible());
            w->cancelButton()->click();
            QVERIFY(!w->isVisible());
        }
        // Closing a finished window sends no further request.
        QCOMPARE(endpointsSeen(mock), requests);
        // Certificate selection alone has one step; the other modes have two. The bar ends full
        // and is drawn again.
        QCOMPARE(w->progressIndicator()->maximum(), mode == "SELECT_CERTIFICATE" ? 1 : 2);
        QCOMPARE(w->progressIndicator()->value(), w->progressIndicator()->maximum());
        QVERIFY(!drawsNothing(w->progressIndicator()));
    }

    // "TEST": the data is shown, nothing can be chosen; Close posts nothing,
    // the window's close control posts a cancellation.
    void testModeShowsAndCloses_data() {
        QTest::addColumn<bool>("closeControl");
        QTest::newRow("Close button") << false;
        QTest::newRow("close control") << true;
    }

    void testModeShowsAndCloses() {
        QFETCH(bool, closeControl);
        // No pending count is given, so this session uses the script's defaults.
        MockSigningService mock(R"({"sessions": [)" + sessionScript("t1", "TEST") + "]}");
        ViewController* w = open(mock, "t1", "TEST");
        QTRY_VERIFY_WITH_TIMEOUT(ready(w), kWait);
        QVERIFY(!w->okButton()->isVisible());
        QVERIFY(!w->contextMenuButton()->isVisible());
        QVERIFY(!w->qrCodeButton()->isVisible());
        QCOMPARE(w->cancelButton()->text(), QString("Close"));
        QVERIFY(!w->automaticallyCloseWindowBox()->isChecked());
        QVERIFY(!w->automaticallyCloseWindowBox()->isEnabled());
        // The close control on a "TEST" window posts a cancel before the window goes.
        if (closeControl) {
            w->close();
            QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
            QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session", "cancel"}));
        } else {
            w->cancelButton()->click();
            QVERIFY(!w->isVisible());
            // Workers are drained first, so the absence of a cancel request is certain and not
            // just not yet sent.
            QVERIFY(drainWorkers());
            QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session"}));
        }
        QCOMPARE(alertTexts(*alerts_), QStringList());
    }

    // Cancel and the close control in each state of the window, answered
    // with "CANCEL" or with another code.
    void cancelAndClose_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("closeControl");
        QTest::addColumn<bool>("refused");
        // Three states, two actions and two cancel answers make twelve rows.
        for (const char* state : {"loading", "ready", "started"}) {
            for (bool closeControl : {false, true}) {
                for (bool refused : {false, true}) {
                    QTest::addRow("%s, %s, %s", state, closeControl ? "close control" : "Cancel",
                                  refused ? "other code" : "CANCEL")
                        << state << closeControl << refused;
                }
            }
        }
    }

    void cancelAndClose() {
        QFETCH(QString, state);
        QFETCH(bool, closeControl);
        QFETCH(bool, refused);
        std::string faults;
        // Stalling the session reply by 400 ms keeps the window in its loading state while the
        // user acts.
        if (state == "loading")
            faults += R"("session": [{"stallMs": 400}])";
        // The cancel is answered with a code other than "CANCEL" and the message "Too late".
        if (refused)
            faults += std::string(faults.empty() ? "" : ", ") +
                      R"("cancel": [{"set": {"code": "REFUSED", "message": "Too late"}}])";
        // A very large pending count keeps the unsigned hashes from ever arriving, so a started
        // session stays waiting. With loading and refused both set, extra gets a "faults" object
        // holding both the session and the cancel entries.
        std::string extra = R"("pending": 100000)";
        if (!faults.empty())
            extra += R"(, "faults": {)" + faults + "}";
        MockSigningService mock(R"({"sessions": [)" +
                                sessionScript("c1", "SELECT_CERTIFICATE_AND_SIGN", extra) + "]}");
        ViewController* w = open(mock, "c1", "SELECT_CERTIFICATE_AND_SIGN");
        w->automaticallyCloseWindowBox()->setChecked(true);
        // For loading, the test waits only until the session request reaches the mock, not for its
        // reply.
        if (state == "loading")
            QTRY_VERIFY_WITH_TIMEOUT(mock.records("session").size() == 1, kWait);
        else
            QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        if (state == "started") {
            w->okButton()->click();
            // At least two requests for unsigned hashes show that polling is under way.
            QTRY_VERIFY_WITH_TIMEOUT(mock.records("unsignedHashes").size() >= 2, kWait);
        }
        // The same action is used twice, to test a repeat while the first cancellation is in
        // flight.
        auto act = [&] {
            if (closeControl)
                w->close();
            else
                w->cancelButton()->click();
        };
        act();
        // Still open: the cancellation is on its way.
        QVERIFY(w->isVisible());
        // The first action already disables OK, so nothing can restart while cancelling.
        QVERIFY(!w->okButton()->isEnabled());
        // The repeat closes the window, yet exactly one cancel is posted in total.
        act();
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
        QVERIFY(drainWorkers());
        QCOMPARE(mock.records("cancel").size(), size_t(1));
        // Cancelling in any state never lets signatures reach the service.
        QVERIFY(mock.records("signedHashes").empty());
        // The user's cancellation shows a code other than "CANCEL"; the one
        // that ends a started session shows nothing.
        QStringList expected;
        // A started session's cancel shows no alert even when the answer is refused.
        if (refused && state != "started")
            expected << "Too late";
        QCOMPARE(alertTexts(*alerts_), expected);
        QVERIFY(w->finished());
        QVERIFY(!w->okButton()->isEnabled());
    }

    // The user cancels while the store's provider signs hash by hash.
    void cancelDuringHashByHashSigning() {
        MockSigningService mock(R"({"sessions": [)" + sessionScript("h1", "SIGN") + "]}");
        ViewController* w = open(mock, "h1", "SIGN");
        QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        w->automaticallyCloseWindowBox()->setChecked(false);
        // The provider wraps the store's signer and records each call in calls.
        auto provider = std::make_shared<TestSigningProvider>(signingStore().signer);
        std::atomic<bool> clicked{false};
        auto run = w->run();
        // beforeSign runs on the signing worker before each hash is signed; only the first hash
        // triggers the cancel.
        provider->beforeSign = [&](size_t index) {
            if (index != 0)
                return;
            // The user presses Cancel on the GUI thread while this hash waits.
            QMetaObject::invokeMethod(
                w,
                [&] {
                    w->cancelButton()->click();
                    clicked = true;
                },
                Qt::QueuedConnection);
            // The worker spins until the click has run, so the cancel is in place before the first
            // hash is signed.
            while (!clicked)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // The first hash is signed; the cancel takes hold before the second.
        w->startSigning(provider);
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        // The cancel during hash-by-hash signing is reported as a failed signing.
        QCOMPARE(alertTexts(*alerts_), QStringList({"Failed to sign hashes!"}));
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session", "cancel"}));
        // Exactly one signHash is called before endSigning, which shows the cancel stopped the
        // loop after the first of the two hashes.
        QCOMPARE(provider->calls,
                 std::vector<std::string>({"findCertificate", "signHashes(2)", "beginSigning(2)",
                                           "signHash", "endSigning"}));
        // With the box off, the ended window stays open, with Close as its only control.
        QVERIFY(w->isVisible());
        QCOMPARE(w->cancelButton()->text(), QString("Close"));
    }

    // Session data the window cannot use: the message, OK stays off, and
    // Cancel still posts (or, with no allowed host, is refused locally).
    void unusableSession_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("alertsBefore");
        QTest::addColumn<QStringList>("alertsAfter");
        QTest::addColumn<QStringList>("requests");
        // A protocol version other than the supported one is refused, and so is the right value
        // given as a number instead of a string, as the next row shows.
        QTest::newRow("version 2")
            << QString::fromStdString(R"({"sessions": [)" +
                                      sessionScript("v1", "SIGN", R"("version": "2")") + "]}")
            << QStringList({"Not supported protocol version. Update your application!"})
            << QStringList() << QStringList({"whitelist", "session", "cancel"});
        QTest::newRow("version as a number")
            << QString::fromStdString(R"({"sessions": [)" +
                                      sessionScript("v1", "SIGN", R"("version": 1)") + "]}")
            << QStringList({"Not supported protocol version. Update your application!"})
            << QStringList() << QStringList({"whitelist", "session", "cancel"});
        // An empty allowed-host list stops the run after the whitelist request. Cancel then finds
        // no allowed server, is refused without a request, and adds two alerts.
        QTest::newRow("empty whitelist")
            << QString::fromStdString(R"({"whitelist": [], "sessions": [)" +
                                      sessionScript("v1", "SIGN") + "]}")
            << QStringList({"Failed to download the list of the allowed proxy servers!"})
            << QStringList({"Invalid server!", "Error occurred during the operation!"})
            << QStringList({"whitelist"});
    }

    void unusableSession() {
        QFETCH(QString, script);
        QFETCH(QStringList, alertsBefore);
        QFETCH(QStringList, alertsAfter);
        QFETCH(QStringList, requests);
        MockSigningService mock(script.toStdString());
        ViewController* w = open(mock, "v1", "SIGN");
        // The wait is for exactly the expected alerts, not just for some alert.
        QTRY_COMPARE_WITH_TIMEOUT(alertTexts(*alerts_), alertsBefore, kWait);
        QVERIFY(drainWorkers());
        QVERIFY(!w->okButton()->isEnabled());
        // A maximum of zero would put the bar into its busy animation; it must not be left that
        // way after a failure.
        QVERIFY(w->progressIndicator()->maximum() != 0);
        w->cancelButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
        // Alerts build up in the recorder, so the ones from before Cancel stay at the front.
        QCOMPARE(alertTexts(*alerts_), alertsBefore + alertsAfter);
        QCOMPARE(endpointsSeen(mock), requests);
    }

    // A dismissed certificate choice cancels without a message; a store
    // with nothing that passes the filters says so.
    void certificateChoiceEnds_data() {
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<QStringList>("alerts");
        QTest::newRow("dismissed") << true << QStringList();
        QTest::newRow("nothing passes the filters")
            << false << QStringList({"No certificate found!"});
    }

    void certificateChoiceEnds() {
        QFETCH(bool, dismissed);
        QFETCH(QStringList, alerts);
        // An empty filter list lets the demo certificate through to the chooser. A fingerprint the
        // demo certificate does not have filters it out before any chooser.
        const std::string filters =
            dismissed ? R"("filters": [])" : R"("filters": [{"fingerprint": "00"}])";
        MockSigningService mock(R"({"sessions": [)" +
                                sessionScript("f1", "SELECT_CERTIFICATE", filters) + "]}");
        // The scripted chooser declines, which is how the dismissed row ends.
        chooserAnswer_ = std::nullopt;
        ViewController* w = open(mock, "f1", "SELECT_CERTIFICATE");
        QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        w->automaticallyCloseWindowBox()->setChecked(false);
        w->okButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        QCOMPARE(alertTexts(*alerts_), alerts);
        // Both endings post a cancel for the session.
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session", "cancel"}));
        QVERIFY(w->isVisible());
    }

    // The service refuses the signatures: its status is shown and the
    // session is cancelled, ending as finished.
    void refusedSignaturesCancel() {
        // The signed hashes are answered with HTTP status 420 and a body with code "ERROR" and a
        // message.
        MockSigningService mock(
            R"({"sessions": [)" +
            sessionScript("r1", "SIGN",
                          "\"faults\": {\"signedHashes\": [{\"status\": 420, \"set\": "
                          "{\"code\": \"ERROR\", \"message\": \"Signature rejected\"}}]}") +
            "]}");
        ViewController* w = open(mock, "r1", "SIGN");
        QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        w->automaticallyCloseWindowBox()->setChecked(false);
        w->okButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        // The alert joins the generic error text and the service's message with a newline.
        QCOMPARE(alertTexts(*alerts_),
                 QStringList({"Error occurred during the operation!\nSignature rejected"}));
        // The refusal is followed by a cancel of the session.
        QCOMPARE(endpointsSeen(mock),
                 QStringList({"whitelist", "session", "signedHashes", "cancel"}));
    }

    // During the pause before the automatic close the window takes no input,
    // while another window opens and works.
    void automaticClosePauseLeavesTheRestWorking() {
        // Long enough for the second window's data to come meanwhile.
        ViewController::setAutomaticClosePause(std::chrono::milliseconds(2500));
        // One mock serves both sessions, one per window.
        MockSigningService mock(R"({"sessions": [)" + sessionScript("p1", "SIGN") + ", " +
                                sessionScript("p2", "TEST") + "]}");
        ViewController* first = open(mock, "p1", "SIGN");
        QTRY_VERIFY_WITH_TIMEOUT(first->okButton()->isEnabled(), kWait);
        first->automaticallyCloseWindowBox()->setChecked(true);
        first->okButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(first->finished(), kWait);
        // Finished with the box on, the window stays visible but disabled during the pause.
        QVERIFY(first->isVisible());
        QVERIFY(!first->isEnabled());
        // A different session opens a separate window controller.
        ViewController* second = open(mock, "p2", "TEST");
        QVERIFY(second != first);
        QTRY_VERIFY_WITH_TIMEOUT(ready(second), kWait);
        QVERIFY(first->isVisible());
        QVERIFY(!first->isEnabled());
        // The longer timeout covers the 2500 ms pause before the automatic close.
        QTRY_VERIFY_WITH_TIMEOUT(!first->isVisible(), 10000);
        QVERIFY(second->isVisible());
        // The short pause is restored for later tests, and the "TEST" window is closed with Close,
        // which posts nothing.
        ViewController::setAutomaticClosePause(std::chrono::milliseconds(30));
        second->cancelButton()->click();
    }

    // A closed window gives back its native window and the image behind it, and
    // a repeated URL for its session brings it back as it ended, whichever way
    // it ended: nothing enabled, nothing fetched or posted again.
    void repeatedUrlRaisesTheEndedWindow_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QStringList>("requests");
        const QStringList cancelled = {"whitelist", "session", "cancel"};
        const QStringList signedHashes = {"whitelist", "session", "signedHashes"};
        QTest::newRow("cancelled") << "SIGN"
                                   << "cancel" << cancelled;
        QTest::newRow("signed, closed by itself") << "SIGN"
                                                  << "box on" << signedHashes;
        QTest::newRow("signed, then Close") << "SIGN"
                                            << "box off" << signedHashes;
        QTest::newRow("test session closed") << "TEST"
                                             << "cancel" << QStringList{"whitelist", "session"};
    }

    void repeatedUrlRaisesTheEndedWindow() {
        QFETCH(QString, mode);
        QFETCH(QString, end);
        QFETCH(QStringList, requests);
        const std::string m = mode.toStdString();
        MockSigningService mock(R"({"sessions": [)" + sessionScript("e1", m) + "]}");
        ViewController* w = open(mock, "e1", m);
        QTRY_VERIFY_WITH_TIMEOUT(ready(w), kWait);
        // A shown and exposed window has a backing store, which the check after closing then looks
        // for.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QVERIFY(w->backingStore());
        if (end == "cancel") {
            w->cancelButton()->click();
        } else {
            // "box on" lets the window close by itself; "box off" needs Close afterwards.
            w->automaticallyCloseWindowBox()->setChecked(end == "box on");
            w->okButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
            if (end == "box off")
                w->cancelButton()->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
        QVERIFY(drainWorkers());
        QCOMPARE(endpointsSeen(mock), requests);
        // A freed window has neither a native window handle nor a backing store.
        const auto freed = [w] { return !w->windowHandle() && !w->backingStore(); };
        QTRY_VERIFY(freed());
        // The hidden window is rendered again on its own; the image is compared after it reopens.
        const QImage ended = w->grab().toImage();
        const QSize size = w->size();
        // The number of window controllers is recorded, to show that the repeated URL adds none.
        const size_t windows = delegate_->windowControllers().size();

        // The same session URL and identifier as the first opening.
        delegate_->handleUrl(esignUrl(mock.sessionUrl(), "e1", m));
        QCOMPARE(delegate_->windowControllers().size(), windows);
        QVERIFY(w->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->size(), size);
        // The reopened window is pixel for pixel as it ended.
        QCOMPARE(w->grab().toImage(), ended);
        QVERIFY(ready(w));
        QCOMPARE(w->sessionIdLabel()->text(), QString("e1"));
        // "TEST" sessions show no documents, and the others show the script's two.
        QCOMPARE(w->documentModel()->rowCount(), mode == "TEST" ? 0 : 2);
        // Nothing offers to start ("TEST" hides OK).
        QVERIFY(!w->okButton()->isEnabled() || !w->okButton()->isVisibleTo(w));
        QCOMPARE(w->cancelButton()->text(), QString("Close"));
        w->cancelButton()->click();
        QVERIFY(!w->isVisible());
        // Closing again frees the native window and the backing store once more.
        QTRY_VERIFY(freed());
        QVERIFY(drainWorkers());
        // The second opening fetched and posted nothing.
        QCOMPARE(endpointsSeen(mock), requests);
    }

    // The end of a hand-over by QR code, by mode, status and state.
    void qrCodeViewClosed_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("box");
        QTest::addColumn<bool>("staysReady");
        QTest::newRow("waits for the certificate") << "SELECT_CERTIFICATE_AND_SIGN"
                                                   << "OK"
                                                   << "WAITING_FOR_CERTIFICATE" << true << true;
        QTest::newRow("sign waits for signed hashes")
            << "SIGN"
            << "OK"
            << "WAITING_FOR_SIGNED_HASHES" << true << true;
        // In SIGN, a waiting-for-certificate state does not let the session continue, so it ends.
        QTest::newRow("sign, certificate state") << "SIGN"
                                                 << "OK"
                                                 << "WAITING_FOR_CERTIFICATE" << false << false;
        QTest::newRow("finished elsewhere, box on") << "SELECT_CERTIFICATE"
                                                    << "OK"
                                                    << "FINISHED" << true << false;
        QTest::newRow("finished elsewhere, box off") << "SELECT_CERTIFICATE"
                                                     << "OK"
                                                     << "FINISHED" << false << false;
        // An "ERROR" status ends the session whatever the state says.
        QTest::newRow("failed state request") << "SELECT_CERTIFICATE"
                                              << "ERROR"
                                              << "WAITING_FOR_CERTIFICATE" << false << false;
    }

    void qrCodeViewClosed() {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        QFETCH(QString, state);
        QFETCH(bool, box);
        QFETCH(bool, staysReady);
        const std::string m = mode.toStdString();
        MockSigningService mock(R"({"sessions": [)" + sessionScript("q1", m) + "]}");
        ViewController* w = open(mock, "q1", m);
        QTRY_VERIFY_WITH_TIMEOUT(w->okButton()->isEnabled(), kWait);
        QVERIFY(w->qrCodeButton()->isEnabled());
        // Workers are drained before the session is changed by hand, so no late reply overwrites
        // the status and state set below.
        QVERIFY(drainWorkers());
        w->automaticallyCloseWindowBox()->setChecked(box);
        auto session = w->signingSession();
        // Status and state are set as if they came from the QR view's last request, and then the
        // view's closing is reported.
        session->setStatus(Status{status.toStdString(), std::nullopt});
        session->setState(State{state.toStdString()});
        w->qrCodeViewClosed();
        QCOMPARE(w->okButton()->isEnabled(), staysReady);
        QCOMPARE(w->qrCodeButton()->isEnabled(), staysReady);
        QCOMPARE(w->contextMenuButton()->isEnabled(), staysReady);
        // The window hides only when the session has ended and the box is on.
        QCOMPARE(w->isVisible(), staysReady || !box);
        // An empty session URL marks an ended session; it is kept only when the session stays
        // ready.
        QCOMPARE(session->sessionUrl().empty(), !staysReady);
        // Ended with the box off, the window stays open, offering only Close.
        if (!staysReady && !box) {
            QCOMPARE(w->cancelButton()->text(), QString("Close"));
            w->close();
            QVERIFY(!w->isVisible());
        }
        QVERIFY(drainWorkers());
        // The QR view's closing sends no request in any row.
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session"}));
    }
};

QB_APP_TEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
