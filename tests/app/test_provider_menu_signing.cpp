// The provider menu and the QR-code button of a main window, end to end: each
// provider of the menu signs a session of the mock signing service through the
// application's real dialogs (a SoftHSM2 module at a finder's path, the QRKS
// and ARKS mocks), a module that does not load, the remote log-in as the
// window's starting state, and the hand-over by QR code.
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <thread>

#include "app/AppDelegate.h"
#include "app/ApplicationUi.h"
#include "app/ViewController.h"
#include "app/ViewControllerPreferences.h"
#include "certificates/ModuleFinders.h"
#include "platform/InternetPassword.h"
#include "platform/MemoryPreferences.h"
#include "platform/Preferences.h"
#include "platform/Sleep.h"
#include "session/SigningSession.h"
#include "tests/app/support/AppSessionSupport.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/fixtures/ARKSMockService.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/MockQrks.h"
#include "tests/fixtures/SecretServiceSession.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TestPki.h"

using namespace qb;
using namespace qb::test;

namespace {

// Timeout in milliseconds for every polled wait in this file.
constexpr int kWait = 30000;
// The session mode that the sessions are scripted with and opened in.
const char* const kSca = "SELECT_CERTIFICATE_AND_SIGN";

// A static local, so the CA and the RSA certificate are issued only once. The SoftHSM2 token, the
// QRKS mock and the ARKS mock all share that identity across the tests.
const TestIdentity& tokenIdentity() {
    static TestIdentity identity =
        issueCert(makeCA("Menu Test CA", KeyKind::P256), KeyKind::RSA2048, "Menu Signer");
    return identity;
}

ModuleFinders::Finder finderAt(std::optional<std::string> path) {
    return [path] { return path; };
}

// Every finder finds nothing. Tests start from this and then enable only the finder they need.
ModuleFinders noModules() {
    ModuleFinders finders;
    finders.gemalto = finders.safeNet = finders.nationalEID = finders.openSC =
        finderAt(std::nullopt);
    return finders;
}

// Pops the window's provider menu up and answers its entries' titles with
// their states.
QStringList menuEntries(ViewController* w) {
    // Clicking the button pops the menu up. The menu is closed and deleted afterwards, so a later
    // findChild of "providerMenu" cannot return this stale menu in place of the next one.
    w->contextMenuButton()->click();
    auto* menu = w->findChild<QMenu*>("providerMenu");
    QStringList out;
    if (!menu)
        return out;
    for (QAction* action : menu->actions())
        out << action->text() + (action->isEnabled() ? "" : " (disabled)");
    menu->close();
    delete menu;
    return out;
}

// Picks the entry as the user does: the menu goes, then its action runs.
bool pick(ViewController* w, const QString& title) {
    // Returns false when there is no menu or when the entry is absent or disabled. A disabled
    // entry must never count as picked.
    w->contextMenuButton()->click();
    auto* menu = w->findChild<QMenu*>("providerMenu");
    if (!menu)
        return false;
    for (QAction* action : menu->actions()) {
        if (action->text() == title && action->isEnabled()) {
            menu->hide();
            action->trigger();
            return true;
        }
    }
    return false;
}

// The ARKS service with the user "bob" and the token identity, named in the
// test's preferences.
std::unique_ptr<ARKSMockService> arksForBob() {
    // "arks secret" is the password that the tests type into the log-in dialog. The preferences
    // point ARKS at this mock, so the menu offers "ARKS".
    auto arks = std::make_unique<ARKSMockService>();
    arks->addUser("bob", "arks secret");
    arks->addIdentity(tokenIdentity());
    preferences()->setString("ARKS.baseURL", arks->baseUrl());
    preferences()->setString("ARKS.username", "bob");
    return arks;
}

}  // namespace

// alerts_ records alerts for the whole run and is cleared in init. delegate_ is rebuilt for each
// test function.
class ProviderMenuSigningTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AlertRecorder> alerts_;
    std::unique_ptr<AppDelegate> delegate_;

    ViewController* open(const MockSigningService& mock, const std::string& id,
                         const std::string& mode) {
        return openWindow(*delegate_, mock, id, mode);
    }

    // A window whose session is shown, ready to start.
    ViewController* ready(const MockSigningService& mock, const std::string& id,
                          const std::string& mode = kSca) {
        ViewController* w = open(mock, id, mode);
        if (w && !QTest::qWaitFor([&] { return w->okButton()->isEnabled(); }, kWait))
            return nullptr;
        return w;
    }

    // Expects exactly one post to "signedHashes", marked valid and carrying two documents.
    static void expectSigned(const MockSigningService& mock, const char* what) {
        const auto posted = mock.records("signedHashes");
        QVERIFY2(posted.size() == 1, what);
        QCOMPARE(posted[0].valid, std::optional<bool>(true));
        QCOMPARE(posted[0].documents.size(), size_t(2));
    }

  private slots:
    // The shared Secret Service session is set up first. The automatic close pause and the sleeps
    // between polls are shortened so the waits stay short.
    void initTestCase() {
        SecretServiceSession::shared();
        installApplicationUi();
        alerts_ = std::make_unique<AlertRecorder>();
        ViewController::setAutomaticClosePause(std::chrono::milliseconds(30));
        // The waits between polls, shortened.
        setSleepFunction([](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }

    // Puts back the real sleep and the installed module finders for whatever runs after this test
    // case.
    void cleanupTestCase() {
        setSleepFunction({});
        ViewController::setModuleFinders(ModuleFinders::installed());
        alerts_.reset();
    }

    // The store and the finders are reset before the delegate is built, so the new delegate and
    // its windows see the clean state. Passwords are removed for both log-in users.
    void init() {
        setPreferences(std::make_shared<MemoryPreferences>());
        ViewController::setModuleFinders(noModules());
        delegate_ = std::make_unique<AppDelegate>();
        alerts_->clear();
        // No password kept by an earlier test: the log-ins ask for it.
        for (const char* user : {"anna", "bob"})
            InternetPassword("127.0.0.1", user).remove();
    }

    // Background work must be finished before the delegate and its windows are destroyed.
    void cleanup() {
        QVERIFY(drainWorkers());
        delegate_.reset();
    }

    // Each token entry's finder finds a SoftHSM2 module through a link at its
    // path; the entry signs the session through the certificate chooser and
    // the PIN dialog (the vendor entries force the PIN prompt).
    void tokenModuleSignsASession_data() {
        // Each row names the entry to pick and the menu expected when only that entry's finder
        // finds a module. OpenSC is a fourth entry only when it is found.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QStringList>("menu");
        const QString gemalto = "Gemalto Classic Client (qRT)";
        const QString safeNet = "Gemalto SafeNet Authentication Client (qRT-e)";
        const QString eid = "National eID";
        const QString off = " (disabled)";
        QTest::newRow("Gemalto") << gemalto << QStringList{gemalto, safeNet + off, eid + off};
        QTest::newRow("SafeNet") << safeNet << QStringList{gemalto + off, safeNet, eid + off};
        QTest::newRow("National eID") << eid << QStringList{gemalto + off, safeNet + off, eid};
        QTest::newRow("OpenSC") << "OpenSC"
                                << QStringList{gemalto + off, safeNet + off, eid + off, "OpenSC"};
    }

    // A symlink gives the SoftHSM2 module a path of its own. candidates puts a nonexistent path
    // before that link, so the entry is enabled only if the finder passes over the missing file
    // and reaches the link.
    void tokenModuleSignsASession() {
        QFETCH(QString, entry);
        QFETCH(QStringList, menu);
        SoftHsmToken token("Card #0001");
        token.addIdentity(tokenIdentity(), "01", "signer");
        TempDir dir;
        const std::string link = dir.file("libpkcs11.so");
        QVERIFY(symlink(SoftHsmToken::kModulePath, link.c_str()) == 0);
        ModuleFinders finders = noModules();
        const std::vector<std::string> candidates = {dir.file("missing.so"), link};
        if (entry.startsWith("Gemalto Classic"))
            finders.gemalto = [candidates] { return gemaltoModulePath(candidates); };
        else if (entry.startsWith("Gemalto SafeNet"))
            finders.safeNet = [candidates] { return safeNetModulePath(candidates); };
        else if (entry == "National eID")
            finders.nationalEID = [candidates] { return nationalEIDModulePath(candidates); };
        else
            finders.openSC = [candidates] { return openSCModulePath(candidates); };
        // The finders are installed before the window opens, so the window's menu uses them.
        ViewController::setModuleFinders(finders);

        MockSigningService mock(R"({"sessions": [)" + sessionScript("t1", kSca) + "]}");
        ViewController* w = ready(mock, "t1");
        QVERIFY(w);
        QCOMPARE(menuEntries(w), menu);
        // The driver must be primed before pick, because the dialogs appear once the entry runs.
        // It answers them in the order given: the chooser's first row, then the token's user PIN.
        DialogDriver driver;
        driver.expect("esignCertificates").selectRow("certificates", 0).press("okButton");
        driver.expect("esignPIN")
            .fill("pin", QString::fromStdString(token.userPin()))
            .press("okButton");
        // The window must be started right after the pick. The session then has to finish, be
        // posted as valid, and raise no alert.
        QVERIFY(pick(w, entry));
        QVERIFY(w->started());
        QVERIFY(driver.waitUntilDone());
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        expectSigned(mock, "token");
        QCOMPARE(alertTexts(*alerts_), QStringList());
    }

    // A module that does not load shows the message and leaves the window
    // ready; a module gone since the menu was built does nothing.
    void moduleThatCannotBeUsed_data() {
        // removedAfterMenu tells the finder to report nothing once the menu has been built. The
        // alerts column is the exact list of alerts expected.
        QTest::addColumn<bool>("removedAfterMenu");
        QTest::addColumn<QStringList>("alerts");
        QTest::newRow("not a module") << false << QStringList{"Failed to load PKCS#11 module"};
        QTest::newRow("removed after the menu was built") << true << QStringList{};
    }

    // The file exists but is not a shared object, so the entry is listed but cannot load. The
    // shared flag lets the test make the finder answer differently after the menu is built. With
    // the flag cleared, no alert comes, which shows the finder runs again when the entry is
    // triggered.
    void moduleThatCannotBeUsed() {
        QFETCH(bool, removedAfterMenu);
        QFETCH(QStringList, alerts);
        TempDir dir;
        const std::string notAModule = dir.file("libneid-pkcs11.so");
        writeFile(notAModule, "not a shared object\n");
        auto present = std::make_shared<bool>(true);
        ModuleFinders finders = noModules();
        finders.nationalEID = [present, notAModule]() -> std::optional<std::string> {
            if (!*present)
                return std::nullopt;
            return notAModule;
        };
        ViewController::setModuleFinders(finders);
        MockSigningService mock(R"({"sessions": [)" + sessionScript("m1", kSca) + "]}");
        ViewController* w = ready(mock, "m1");
        QVERIFY(w);

        w->contextMenuButton()->click();
        auto* menu = w->findChild<QMenu*>("providerMenu");
        QVERIFY(menu);
        // Index 2 is the third entry, after the two vendor entries.
        QAction* entry = menu->actions().at(2);
        QCOMPARE(entry->text(), QString("National eID"));
        QVERIFY(entry->isEnabled());
        *present = !removedAfterMenu;
        menu->hide();
        entry->trigger();

        // In both rows the window stays ready with every button enabled. The signing service sees
        // nothing beyond the whitelist and session requests.
        QCOMPARE(alertTexts(*alerts_), alerts);
        QVERIFY(!w->started());
        QVERIFY(w->okButton()->isEnabled());
        QVERIFY(w->contextMenuButton()->isEnabled());
        QVERIFY(w->qrCodeButton()->isEnabled());
        QVERIFY(drainWorkers());
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session"}));
    }

    // QRKS: log-in with the password dialog, the chooser, then the key
    // password and the one-time password while the service signs.
    void qrksSignsASession() {
        // With the generator set to "External", the test expects the one-time password dialog
        // after the key password.
        MockQrks qrks(tokenIdentity());
        qrks.update([](MockQrks::Behaviour& b) { b.otpGenerator = "External"; });
        MockSigningService mock(R"({"sessions": [)" + sessionScript("q1", kSca) + "]}");
        preferences()->setString("QRKS.baseURL", qrks.baseURL());
        preferences()->setString("QRKS.username", "anna");
        ViewController* w = ready(mock, "q1");
        QVERIFY(w);
        // Both QRKS values are stored, so QRKS is the last entry.
        QCOMPARE(menuEntries(w).last(), QString("QRKS"));

        DialogDriver driver;
        driver.expect("esignPassword").fill("password", "login secret").press("okButton");
        driver.expect("esignCertificates").selectRow("certificates", 0).press("okButton");
        driver.expect("esignKeyPassword").fill("keyPassword", "key secret").press("okButton");
        driver.expect("esignOTP").fill("otp", "424242").press("okButton");
        QVERIFY(pick(w, "QRKS"));
        QVERIFY(driver.waitUntilDone());
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        expectSigned(mock, "QRKS");
        QCOMPARE(alertTexts(*alerts_), QStringList());
    }

    // ARKS: log-in with the password dialog, the chooser, then the PIN.
    void arksSignsASession() {
        // The PIN typed later must match expectedPin for the mock to sign.
        auto arks = arksForBob();
        ARKSMockSigning signing;
        signing.secondFactor = "PinCode";
        signing.expectedPin = "2468";
        arks->addSigning(signing);
        MockSigningService mock(R"({"sessions": [)" + sessionScript("a1", kSca) + "]}");
        ViewController* w = ready(mock, "a1");
        QVERIFY(w);
        QCOMPARE(menuEntries(w).last(), QString("ARKS"));

        DialogDriver driver;
        driver.expect("esignPassword").fill("password", "arks secret").press("okButton");
        driver.expect("esignCertificates").selectRow("certificates", 0).press("okButton");
        driver.expect("esignPIN").fill("pin", "2468").press("okButton");
        QVERIFY(pick(w, "ARKS"));
        QVERIFY(driver.waitUntilDone());
        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        expectSigned(mock, "ARKS");
        QCOMPARE(alertTexts(*alerts_), QStringList());
    }

    // While a remote log-in runs the window is starting: nothing else can be
    // started; a log-in that fails leaves the window ready.
    void remoteLogInIsTheStartingState() {
        // The inspect callback runs while the password dialog is up and records whether the window
        // is in its starting state with every button disabled.
        auto arks = arksForBob();
        MockSigningService mock(R"({"sessions": [)" + sessionScript("s1", kSca) + "]}");
        QPointer<ViewController> w = ready(mock, "s1");
        QVERIFY(w);
        QVERIFY(w->qrCodeButton()->isEnabled());

        bool startingSeen = false;
        DialogDriver driver;
        driver.expect("esignPassword")
            .inspect([&](QWidget*) {
                startingSeen = w->starting() && !w->started() && !w->okButton()->isEnabled() &&
                               !w->contextMenuButton()->isEnabled() &&
                               !w->qrCodeButton()->isEnabled();
            })
            .press("cancelButton");
        QVERIFY(pick(w, "ARKS"));
        QVERIFY(driver.waitUntilDone());
        QVERIFY(startingSeen);
        QVERIFY(drainWorkers());

        // After the dialog is cancelled, the window goes back to ready. No certificates are asked
        // for, and nothing is posted to the signing service, not even a cancellation.
        QTRY_VERIFY_WITH_TIMEOUT(!w->starting(), kWait);
        QVERIFY(!w->started());
        QVERIFY(w->okButton()->isEnabled());
        QVERIFY(w->contextMenuButton()->isEnabled());
        QVERIFY(w->qrCodeButton()->isEnabled());
        QVERIFY(arks->requests("certificates").empty());
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session"}));
    }

    // Cancel or the window's close control at each step of a remote log-in:
    // no dialog comes after it (a password dialog that is up goes by itself),
    // the remote service hears nothing more, nothing is kept in the Secret
    // Service, and the cancellation is posted and closes the window.
    void cancelDuringRemoteLogIn_data() {
        // One row for each service, step and way of ending. The "configuration" step appears only
        // for QRKS.
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("how");
        const struct {
            const char* service;
            const char* step;
            const char* how;
        } rows[] = {
            {"QRKS", "choice", "cancel"},
            {"QRKS", "configuration", "cancel"},
            {"QRKS", "configuration", "close"},
            {"QRKS", "password typed after", "cancel"},
            {"QRKS", "password dialog left up", "close"},
            {"QRKS", "certificates", "cancel"},
            {"ARKS", "choice", "close"},
            {"ARKS", "password typed after", "close"},
            {"ARKS", "password dialog left up", "cancel"},
            {"ARKS", "certificates", "cancel"},
            {"ARKS", "certificates", "close"},
        };
        for (const auto& r : rows)
            QTest::newRow(qPrintable(QString("%1, %2, %3").arg(r.service, r.step, r.how)))
                << r.service << r.step << r.how;
    }

    // kept is the Secret Service entry for this user. It must still be empty at the end, even in
    // the rows that tick "storePassword".
    void cancelDuringRemoteLogIn() {
        QFETCH(QString, service);
        QFETCH(QString, step);
        QFETCH(QString, how);
        const bool qrks = service == "QRKS";
        const std::string user = qrks ? "anna" : "bob";
        const QString password = qrks ? "login secret" : "arks secret";
        const InternetPassword kept("127.0.0.1", user);

        MockQrks qrksService(tokenIdentity());
        auto arksService = arksForBob();
        // A reply held back, so that the cancellation comes while it is awaited.
        auto held = [](std::string body) {
            ScriptedReply reply = ScriptedReply::json(200, std::move(body));
            reply.delay = std::chrono::milliseconds(1000);
            return reply;
        };
        // A reply delayed by one second keeps the request open, so the cancellation comes while it
        // is still awaited.
        if (step == "configuration")
            qrksService.queue("config", held(qrksService.configJson()));
        if (step == "certificates" && qrks)
            qrksService.queue("getCertificates", held(R"({"certificates":[]})"));
        if (step == "certificates" && !qrks)
            arksService->setFault("certificates", 0, held(R"({"pems":[]})"));
        // QRKS is always configured, so the menu offers it alongside ARKS whichever service the
        // row picks.
        preferences()->setString("QRKS.baseURL", qrksService.baseURL());
        preferences()->setString("QRKS.username", "anna");
        auto requestsSeen = [&] {
            return qrks ? qrksService.requests().size() : arksService->requests().size();
        };
        const std::string certificates = qrks ? "getCertificates" : "certificates";
        auto certificatesAsked = [&] {
            return qrks ? qrksService.requests(certificates).size()
                        : arksService->requests(certificates).size();
        };

        MockSigningService mock(R"({"sessions": [)" + sessionScript("c1", kSca) + "]}");
        QPointer<ViewController> w = ready(mock, "c1");
        QVERIFY(w);
        size_t seenAtCancel = 0;
        // Records how many requests the service has seen, then ends the session. "cancel" uses the
        // window's cancel button and any other value closes the window. Nothing may reach the
        // service after this point.
        auto end = [&] {
            seenAtCancel = requestsSeen();
            if (how == "cancel")
                w->cancelButton()->click();
            else
                w->close();
        };

        // Any dialog that is not expected here fails the test.
        DialogDriver driver;
        // The session is ended first, and only then is the dialog filled and confirmed. The late
        // password must be neither sent nor kept.
        if (step == "password typed after") {
            driver.expect("esignPassword")
                .step([&](QWidget*, QString&) {
                    end();
                    return true;
                })
                .fill("password", password)
                .tick("storePassword")
                .press("okButton");
        } else if (step == "password dialog left up") {
            driver.expect("esignPassword").step([&](QWidget*, QString&) {
                end();
                return true;
            });
        } else if (step == "certificates") {
            driver.expect("esignPassword")
                .fill("password", password)
                .tick("storePassword")
                .press("okButton");
        }
        // In the "choice" row the session is ended right after the pick. The other rows end it
        // once the delayed request has been seen.
        QVERIFY(pick(w, service));
        if (step == "choice")
            end();
        if (step == "configuration") {
            QTRY_COMPARE_WITH_TIMEOUT(qrksService.requests("config").size(), size_t(1), kWait);
            end();
        }
        if (step == "certificates") {
            QTRY_COMPARE_WITH_TIMEOUT(certificatesAsked(), size_t(1), kWait);
            end();
        }
        QVERIFY(driver.waitUntilDone());
        // A dialog left up goes by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), kWait);
        QVERIFY(drainWorkers());

        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), kWait);
        QVERIFY(!w->started());
        // Right after the choice the configuration may be on its way already.
        if (step == "choice")
            QCOMPARE(certificatesAsked(), size_t(0));
        else
            QCOMPARE(requestsSeen(), seenAtCancel);
        // The cancellation reaches the signing service, and the user sees no alert.
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session", "cancel"}));
        QCOMPARE(alertTexts(*alerts_), QStringList());
        QCOMPARE(kept.load(), std::optional<std::string>());
    }

    // Cancel while an ARKS signing starts: the approval sheet does not come,
    // and the wait for the approval ends at once instead of polling on.
    void cancelBeforeTheApprovalSheet() {
        // TapVouch signing whose start reply is held back for a second. The cancel therefore comes
        // while the start is still awaited, before any approval sheet could appear.
        auto arks = arksForBob();
        ARKSMockSigning signing;
        signing.secondFactor = "TapVouch";
        signing.secureIdTapVouch = "K7Q2";
        signing.statuses = {"WAITING_FOR_APPROVAL"};
        signing.startDelay = std::chrono::milliseconds(1000);
        arks->addSigning(signing);
        MockSigningService mock(R"({"sessions": [)" + sessionScript("t1", kSca) + "]}");
        QPointer<ViewController> w = ready(mock, "t1");
        QVERIFY(w);

        DialogDriver driver;
        driver.expect("esignPassword").fill("password", "arks secret").press("okButton");
        driver.expect("esignCertificates").selectRow("certificates", 0).press("okButton");
        QVERIFY(pick(w, "ARKS"));
        QVERIFY(driver.waitUntilDone());
        QTRY_COMPARE_WITH_TIMEOUT(arks->requests("signHashesStart").size(), size_t(1), kWait);
        bool sheetSeen = false;
        // Checks every 5 ms for the approval sheet by its object name, so even a brief appearance
        // is caught.
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            sheetSeen = sheetSeen || w->findChild<QDialog*>("esignTapVouch") != nullptr;
        });
        watch.start(5);
        w->cancelButton()->click();

        QTRY_VERIFY_WITH_TIMEOUT(w->finished(), kWait);
        QVERIFY(drainWorkers());
        QVERIFY(!sheetSeen);
        // No status poll and no signed hashes. The only alert is the one that reports the signing
        // failure.
        QCOMPARE(arks->requests("signHashesStatus").size(), size_t(0));
        QVERIFY(mock.records("signedHashes").empty());
        QCOMPARE(alertTexts(*alerts_), QStringList({"Failed to sign hashes!"}));
    }

    // The QR-code button opens the view window-modal on the window with the
    // window's session; a session finished on the mobile device ends the
    // window without posting anything.
    void qrCodeButtonHandsTheSessionOver() {
        // The session's scripted state is FINISHED, which the QR-code view is expected to pick up
        // by polling.
        MockSigningService mock(R"({"sessions": [)" +
                                sessionScript("h1", kSca, R"("states": ["FINISHED"])") + "]}");
        ViewController* w = ready(mock, "h1");
        QVERIFY(w);
        w->automaticallyCloseWindowBox()->setChecked(false);
        w->qrCodeButton()->click();
        QPointer<ViewControllerQRCode> view = w->qrCodeView();
        QVERIFY(view);
        QCOMPARE(view->parentWidget(), static_cast<QWidget*>(w));
        QCOMPARE(view->windowModality(), Qt::WindowModal);
        QVERIFY(view->payload().find("%22sessionId%22:%22h1%22") != std::string::npos);
        QCOMPARE(preferences()->getBool("AutomaticallyCloseWindow"), std::optional<bool>(false));
        // The view closes by itself once the finished state is seen. The window then ends with
        // every button disabled and "Close" on its cancel button. The signing service sees only
        // polls of its state, with nothing posted.
        QTRY_VERIFY_WITH_TIMEOUT(view.isNull(), kWait);
        QVERIFY(w->finished());
        QVERIFY(!w->okButton()->isEnabled());
        QVERIFY(!w->contextMenuButton()->isEnabled());
        QVERIFY(!w->qrCodeButton()->isEnabled());
        QCOMPARE(w->cancelButton()->text(), QString("Close"));
        QVERIFY(drainWorkers());
        QCOMPARE(endpointsSeen(mock), QStringList({"whitelist", "session", "state"}));
    }

    // The preferences are reached from the window's application menu; once
    // both QRKS values are applied, the provider menu offers "QRKS".
    void preferencesFromTheApplicationMenu() {
        MockSigningService mock(R"({"sessions": [)" + sessionScript("p1", kSca) + "]}");
        ViewController* w = ready(mock, "p1");
        QVERIFY(w);
        QVERIFY(!menuEntries(w).contains("QRKS"));
        auto* item = w->findChild<QAction*>("preferencesMenuItem");
        QVERIFY(item);
        item->trigger();
        // The window may open the preferences as a child or as a separate top-level window, so
        // both places are searched.
        QPointer<ViewControllerPreferences> prefs = w->findChild<ViewControllerPreferences*>();
        if (!prefs) {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* p = qobject_cast<ViewControllerPreferences*>(top); p && p->isVisible())
                    prefs = p;
            }
        }
        QVERIFY(prefs);
        QTest::keyClicks(prefs->findChild<QLineEdit*>("qrksBaseURL"), "x");
        prefs->findChild<QLineEdit*>("qrksBaseURL")->setText("https://qrks.example/");
        // The base URL alone is not enough: the user name is still empty, so the menu still has no
        // QRKS.
        QTest::mouseClick(prefs->findChild<QPushButton*>("qrksApply"), Qt::LeftButton);
        QVERIFY(!menuEntries(w).contains("QRKS"));
        QTest::keyClicks(prefs->findChild<QLineEdit*>("qrksUsername"), "anna");
        QTest::mouseClick(prefs->findChild<QPushButton*>("qrksApply"), Qt::LeftButton);
        // Once the user name is applied too, QRKS appears in the window's existing menu. The menu
        // is built again from the store each time it pops up.
        QCOMPARE(menuEntries(w).last(), QString("QRKS"));
        prefs->close();
    }
};

QB_APP_TEST_MAIN(ProviderMenuSigningTest)
#include "test_provider_menu_signing.moc"
