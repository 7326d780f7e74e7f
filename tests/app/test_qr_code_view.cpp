// The QR-code view against the mock signing service: the state texts as the
// polling reports them, how each run ends (finished, Cancel, a failed request)
// and what the main window is told, and the view's own life on the GUI thread.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <atomic>

#include "app/ApplicationUi.h"
#include "app/QrCodePayload.h"
#include "app/ViewControllerQRCode.h"
#include "platform/MainThread.h"
#include "platform/Preferences.h"
#include "platform/Workers.h"
#include "tests/app/QrCodeTestSupport.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/MockSigningService.h"
#include "tests/session/ExchangeTestSupport.h"

using namespace qb;
using namespace qb::test;

namespace {

// These are the view's label texts for each polled state, and the run tables compare the label
// against them exactly; kError is what a failed request or a refused URL leaves.
const char* const kConfig = "Waiting for starting of application...";
const char* const kCertificate = "Waiting for certificate...";
const char* const kUnsigned = "Waiting for unsigned hashes...";
const char* const kSigned = "Waiting for signed hashes...";
const char* const kFinished = "The signing session is finished!";
const char* const kError = "Error!";

// The main window as the view sees it; records how the view ended.
class RecordingDelegate : public ViewControllerQRCodeDelegate {
  public:
    // The view asks for the session when it opens, and box answers whether the window closes by
    // itself.
    RecordingDelegate(std::shared_ptr<SigningSession> session, bool box)
        : session_(std::move(session)), box_(box) {}

    std::shared_ptr<SigningSession> qrCodeSession() const override { return session_; }
    bool automaticallyCloseWindow() const override { return box_; }
    // The end rule is worked out from the session as the polling left it at the moment of the
    // close, so end reflects the last state and status received.
    void qrCodeViewClosed() override {
        ++closed;
        end = qrCodeViewEnd(*session_, box_);
    }

    // Expected to be 1 after a normal run and 0 when the view ends without the delegate being
    // told.
    int closed = 0;
    QrCodeViewEnd end = QrCodeViewEnd::StayReady;

  private:
    std::shared_ptr<SigningSession> session_;
    bool box_;
};

// These are the ways a run can be cut short; WindowGone deletes the view's parent, which destroys
// the view along with it.
enum class CancelBy { None, Button, Escape, CloseControl, WindowGone };

// window is taken by reference so WindowGone can null the caller's pointer, which makes the
// caller's later delete harmless. view is a QPointer, so it turns null once the view is destroyed.
void cancel(QPointer<ViewControllerQRCode>& view, QWidget*& window, CancelBy how) {
    switch (how) {
        case CancelBy::None:
            break;
        case CancelBy::Button:
            view->findChild<QPushButton*>("cancel")->click();
            break;
        case CancelBy::Escape:
            QTest::keyClick(view.data(), Qt::Key_Escape);
            break;
        case CancelBy::CloseControl:
            view->close();
            break;
        case CancelBy::WindowGone:
            delete window;
            window = nullptr;
            break;
    }
}

// The mock is shared by every case, so requests are counted by session identifier, and each case
// uses its own identifier.
size_t stateRequests(const MockSigningService& mock, const std::string& id) {
    size_t n = 0;
    for (const auto& r : mock.records("state"))
        n += r.sessionId == id ? 1 : 0;
    return n;
}

// The alerts' texts; a transport's error alert, whose wording is the HTTP
// client's, as "<error>".
QStringList alertTexts(const AlertRecorder& alerts) {
    QStringList out;
    // Other alerts are compared by their untranslated text, so the expectations do not depend on
    // the active language.
    for (const auto& e : alerts.entries())
        out.push_back(e.alert.isError ? QString("<error>")
                                      : QString::fromStdString(e.alert.untranslated()));
    return out;
}

}  // namespace

// All slots share one mock service, started in initTestCase and stopped in cleanupTestCase.
class QrCodeViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MockSigningService> mock;

    // Points the session's state requests at the mock's /state endpoint; a case that needs a
    // refused URL blanks it afterwards.
    std::shared_ptr<SigningSession> session(const std::string& id, const std::string& mode) {
        auto s = mockSession(*mock, id, mode);
        s->setGetStateUrl(mock->baseUrl() + "/state");
        return s;
    }

  private slots:
    void initTestCase() {
        installApplicationUi();
        // Each scripted session answers its nth state request with its nth state and repeats the
        // last one, as the request counts below show. A faults list applies by request index: null
        // leaves the first request alone, and the second is dropped or answered with status 420
        // and an EXPIRED status whose message "gone" becomes the alert.
        mock = std::make_unique<MockSigningService>(R"({"sessions":[
            {"sessionId": "texts", "states": ["WAITING_FOR_CONFIG_GOT", "WAITING_FOR_CERTIFICATE",
                "WAITING_FOR_UNSIGNED_HASHES", "WAITING_FOR_SIGNED_HASHES", "NOT_A_STATE", "FINISHED"]},
            {"sessionId": "button", "states": ["WAITING_FOR_CERTIFICATE"]},
            {"sessionId": "escape", "states": ["WAITING_FOR_SIGNED_HASHES"]},
            {"sessionId": "close", "states": ["WAITING_FOR_CERTIFICATE"]},
            {"sessionId": "moved", "states": ["WAITING_FOR_CONFIG_GOT"]},
            {"sessionId": "finished", "states": ["FINISHED"]},
            {"sessionId": "drop", "states": ["WAITING_FOR_CERTIFICATE"],
             "faults": {"state": [null, {"drop": true}]}},
            {"sessionId": "e420", "states": ["WAITING_FOR_CERTIFICATE"],
             "faults": {"state": [null, {"status": 420, "set": {"code": "EXPIRED", "message": "gone"}}]}},
            {"sessionId": "gone", "states": ["WAITING_FOR_CERTIFICATE"]},
            {"sessionId": "open", "states": ["FINISHED"]}]})");
    }

    void cleanupTestCase() { mock.reset(); }

    // Each run from the view's opening to its close: the label at every wait
    // (the 2-second pauses between requests and the last one before closing),
    // the requests, the alerts, and what the main window then does.
    void eachRunEndsAsTheStateSays() {
        // For each case, labels holds the label at every wait, requests the state requests the
        // mock saw, and end what the delegate computed. Worked example: in "texts", six states
        // give six requests and six waits, NOT_A_STATE shows an empty label, and FINISHED with the
        // box on ends as CloseWindow. In "refused" there is no state URL, so no request is made
        // and "Non-secure protocol!" comes before the general alert.
        const struct {
            const char* id;
            std::string mode;
            bool box;
            CancelBy cancelBy;  // at the first wait
            bool stateUrl;
            std::vector<QString> labels;
            size_t requests;
            QStringList alerts;
            QrCodeViewEnd end;
        } cases[] = {
            {"texts",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             true,
             CancelBy::None,
             true,
             {kConfig, kCertificate, kUnsigned, kSigned, "", kFinished},
             6,
             {},
             QrCodeViewEnd::CloseWindow},
            {"button",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             true,
             CancelBy::Button,
             true,
             {kCertificate, kCertificate},
             2,
             {},
             QrCodeViewEnd::StayReady},
            {"escape",
             Mode::SIGN,
             false,
             CancelBy::Escape,
             true,
             {kSigned, kSigned},
             2,
             {},
             QrCodeViewEnd::StayReady},
            {"close",
             Mode::SIGN,
             false,
             CancelBy::CloseControl,
             true,
             {kCertificate, kCertificate},
             2,
             {},
             QrCodeViewEnd::OfferClose},
            {"moved",
             Mode::SELECT_CERTIFICATE,
             true,
             CancelBy::Button,
             true,
             {kConfig, kConfig},
             2,
             {},
             QrCodeViewEnd::CloseWindow},
            {"finished",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             false,
             CancelBy::None,
             true,
             {kFinished},
             1,
             {},
             QrCodeViewEnd::OfferClose},
            {"drop",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             false,
             CancelBy::None,
             true,
             {kCertificate, kError},
             2,
             {"<error>", "Error occurred during the operation!"},
             QrCodeViewEnd::OfferClose},
            {"e420",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             true,
             CancelBy::None,
             true,
             {kCertificate, kError},
             2,
             {"gone"},
             QrCodeViewEnd::CloseWindow},
            {"refused",
             Mode::SELECT_CERTIFICATE_AND_SIGN,
             true,
             CancelBy::None,
             false,
             {kError},
             0,
             {"Non-secure protocol!", "Error occurred during the operation!"},
             QrCodeViewEnd::CloseWindow},
        };
        // Cancelled cases still show two labels and two requests. After the cancel at the first
        // wait, the run makes one more request and one more wait before closing. The end then
        // follows the end rules, so "moved" ends as CloseWindow, because WAITING_FOR_CONFIG_GOT
        // never stays.
        for (const auto& c : cases) {
            AlertRecorder alerts;
            auto s = session(c.id, c.mode);
            if (!c.stateUrl)
                s->setGetStateUrl("");
            RecordingDelegate delegate(s, c.box);
            // Kept on the heap because cancel takes the pointer by reference and may delete it.
            auto* window = new QWidget;
            QPointer<ViewControllerQRCode> view;
            std::vector<QString> labels;
            // Waits must happen off the GUI thread; this flag is set if any wait runs on it.
            std::atomic<bool> sleptOnGuiThread{false};
            // Stays true unless the view is gone or hidden right after a cancel, because a cancel
            // during polling must leave the view up until the run ends.
            std::atomic<bool> stayedAfterCancel{true};
            SleepRecorder sleeps;
            // Called from the polling thread with the wait's 1-based count. Reading the label and
            // cancelling are done on the GUI thread through runOnMainSync.
            sleeps.onSleep = [&](size_t n) {
                if (mainThread()->isCurrent())
                    sleptOnGuiThread = true;
                runOnMainSync([&] {
                    labels.push_back(view ? view->stateText() : QString("<gone>"));
                    if (n == 1 && c.cancelBy != CancelBy::None) {
                        cancel(view, window, c.cancelBy);
                        stayedAfterCancel = view && view->isVisible();
                    }
                });
            };
            view = ViewControllerQRCode::open(window, &delegate);
            // Waits up to 30 seconds for the close report, then for the view object itself to be
            // destroyed.
            QVERIFY2(QTest::qWaitFor([&] { return delegate.closed > 0; }, 30000), c.id);
            QVERIFY2(QTest::qWaitFor([&] { return view.isNull(); }), c.id);
            // The callbacks capture this iteration's locals by reference, so the polling must be
            // finished before the checks run and before those locals go.
            waitForWorkers();

            QCOMPARE(delegate.closed, 1);
            QVERIFY2(!sleptOnGuiThread, c.id);
            QVERIFY2(stayedAfterCancel, c.id);
            QCOMPARE(labels, c.labels);
            // Every wait lasts 2000 ms, and there is one wait per recorded label.
            QCOMPARE(sleeps.durations(), std::vector<long>(c.labels.size(), 2000));
            QCOMPARE(stateRequests(*mock, c.id), c.requests);
            QCOMPARE(alertTexts(alerts), c.alerts);
            QCOMPARE(delegate.end, c.end);
            delete window;
        }
    }

    // How the main window goes on, by mode, status and state, box on and off.
    void endRulesByModeStatusAndState() {
        // Only two combinations keep the window ready. One is status OK with
        // WAITING_FOR_CERTIFICATE in any mode but SIGN, including an unknown mode and TEST. The
        // other is SIGN with WAITING_FOR_SIGNED_HASHES. The state is matched case-sensitively, so
        // the lower-case spelling does not stay. Everything else closes the window with the box on
        // and offers to close it with the box off.
        const struct {
            std::string mode;
            std::string status;
            std::string state;
            bool stays;
        } cases[] = {
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "WAITING_FOR_CERTIFICATE", true},
            {Mode::SELECT_CERTIFICATE, "OK", "WAITING_FOR_CERTIFICATE", true},
            {"UNKNOWN_MODE", "OK", "WAITING_FOR_CERTIFICATE", true},
            {Mode::SIGN, "OK", "WAITING_FOR_SIGNED_HASHES", true},
            {Mode::SIGN, "OK", "WAITING_FOR_CERTIFICATE", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "WAITING_FOR_SIGNED_HASHES", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "WAITING_FOR_UNSIGNED_HASHES", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "WAITING_FOR_CONFIG_GOT", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "FINISHED", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "OK", "waiting_for_certificate", false},
            {Mode::SELECT_CERTIFICATE_AND_SIGN, "ERROR", "WAITING_FOR_CERTIFICATE", false},
            {Mode::SIGN, "EXPIRED", "WAITING_FOR_SIGNED_HASHES", false},
            {Mode::TEST, "OK", "WAITING_FOR_CERTIFICATE", true},
        };
        for (const auto& c : cases) {
            auto s = SigningSession::create();
            s->setMode(c.mode);
            s->setStatus(Status{c.status, std::nullopt});
            s->setState(State{c.state});
            // Each case is checked with the box both ways, since the box only matters when the
            // window does not stay.
            for (bool box : {true, false}) {
                const QrCodeViewEnd expected =
                    c.stays ? QrCodeViewEnd::StayReady
                            : (box ? QrCodeViewEnd::CloseWindow : QrCodeViewEnd::OfferClose);
                QCOMPARE(qrCodeViewEnd(*s, box), expected);
            }
        }
    }

    // A null session makes generation fail as the view opens, so the alert is already shown when
    // open returns and no polling starts. A cancel by button, Escape or close then hides the view
    // at once. The view is destroyed later, and the delegate is never told.
    void cancelAfterAFailedGenerationClosesAtOnce() {
        for (CancelBy how : {CancelBy::Button, CancelBy::Escape, CancelBy::CloseControl}) {
            AlertRecorder alerts;
            RecordingDelegate delegate(nullptr, true);
            QWidget* window = new QWidget;
            QPointer<ViewControllerQRCode> view = ViewControllerQRCode::open(window, &delegate);
            QCOMPARE(alertTexts(alerts),
                     QStringList{"Error occurred during the QR code generation!"});
            QVERIFY(!view->pollingStarted());
            QVERIFY(view->isVisible());
            cancel(view, window, how);
            // By now the view may already be destroyed, or only hidden with its destruction still
            // pending.
            QVERIFY(!view || !view->isVisible());
            QVERIFY(QTest::qWaitFor([&] { return view.isNull(); }));
            QCOMPARE(delegate.closed, 0);
            delete window;
        }
    }

    // The window that parents the view goes while the view polls: the polling
    // ends after the reply under way and nobody is told.
    void viewGoneWhilePollingEndsThePolling() {
        auto s = session("gone", Mode::SELECT_CERTIFICATE_AND_SIGN);
        RecordingDelegate delegate(s, true);
        QWidget* window = new QWidget;
        QPointer<ViewControllerQRCode> view;
        SleepRecorder sleeps;
        std::atomic<bool> finished{false};
        // Deleting the window at the first wait destroys the view. The second wait shows the
        // polling went on through the reply under way, yet only two state requests ever reach the
        // mock.
        sleeps.onSleep = [&](size_t n) {
            if (n == 1)
                runOnMainSync([&] { cancel(view, window, CancelBy::WindowGone); });
            if (n == 2)
                finished = true;
        };
        view = ViewControllerQRCode::open(window, &delegate);
        QVERIFY(QTest::qWaitFor([&] { return finished.load(); }, 30000));
        waitForWorkers();
        // Delivers anything the polling posted to the GUI thread, so a late close report would
        // show up in the count below.
        QCoreApplication::processEvents();
        QVERIFY(view.isNull());
        QCOMPARE(stateRequests(*mock, "gone"), size_t(2));
        QCOMPARE(delegate.closed, 0);
    }

    // Opening: the box goes to the preference, the view is window-modal on its
    // window, and the code shown in its 200 × 200 square reads back to the
    // session's payload.
    void openShowsTheSessionWindowModal() {
        for (bool box : {false, true}) {
            auto s = session("open", Mode::SIGN);
            RecordingDelegate delegate(s, box);
            QWidget window;
            SleepRecorder sleeps;
            QImage shown;
            // The QPointer is declared only after this callback, so the view is found through the
            // window. The grab taken at the wait is the code as it appears on screen.
            sleeps.onSleep = [&](size_t) {
                runOnMainSync([&] {
                    if (auto* view = window.findChild<ViewControllerQRCode*>())
                        shown = view->findChild<QLabel*>("qrCode")->grab().toImage();
                });
            };
            QPointer<ViewControllerQRCode> view = ViewControllerQRCode::open(&window, &delegate);
            // open stores the delegate's box answer under this preference key.
            QCOMPARE(preferences()->getBool("AutomaticallyCloseWindow"), std::optional<bool>(box));
            QCOMPARE(view->parentWidget(), &window);
            QCOMPARE(view->windowModality(), Qt::WindowModal);
            // Rebuilt from the session's URL, identifier and mode, this payload must match both
            // the view's payload and what the view's image decodes to.
            const std::string payload =
                *QrCodePayload::make(s->sessionUrl(), "open", Mode::SIGN).text;
            QCOMPARE(view->payload(), payload);
            QCOMPARE(decodeWithZbar(view->qrCodeImage()), QString::fromStdString(payload));
            QVERIFY(QTest::qWaitFor([&] { return delegate.closed > 0; }, 30000));
            waitForWorkers();
            // The grab is the kSide square scaled by the screen's device pixel ratio, and it must
            // still decode to the same payload.
            QCOMPARE(shown.size(), QSize(ViewControllerQRCode::kSide, ViewControllerQRCode::kSide) *
                                       shown.devicePixelRatio());
            QCOMPARE(decodeWithZbar(shown), QString::fromStdString(payload));
        }
    }
};

QB_APP_TEST_MAIN(QrCodeViewTest)
#include "test_qr_code_view.moc"
