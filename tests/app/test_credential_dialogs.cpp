// The credential dialogs called from a worker thread, as the remote providers
// and the native core's signing thread call them: what each answer returns,
// the store flags, what the dialogs show and that every call starts afresh.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/ApplicationUi.h"
#include "app/esignKeyPassword.h"
#include "app/esignOTP.h"
#include "app/esignPIN.h"
#include "app/esignPassword.h"
#include "esign/DialogBridges.h"
#include "esign/SecretText.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"

using qb::test::DialogDriver;

namespace {

struct Outcome {
    std::optional<std::string> text;
    bool store = true;  // so that a call which leaves it alone shows
};

// One dialog as its callers see it: its name, its secret field, its store box
// (empty when it has none), and the call, made from a worker thread.
struct Kind {
    QString dialog;
    QString field;
    QString storeBox;
    std::function<Outcome()> call;
};

// No window and no run: the dialogs as the native core calls them.
const qb::DialogScope& noScope() {
    static const qb::DialogScope scope;
    return scope;
}

// The scope stays the caller's: it is read on the GUI thread while the call runs.
Kind kind(const QString& name, const qb::DialogScope& scope = noScope()) {
    const qb::DialogScope* in = &scope;
    if (name == "esignPassword")
        return {name, "password", "storePassword", [in] {
                    Outcome o;
                    o.text = qb::esignPassword::showModal("alice", o.store, *in);
                    return o;
                }};
    if (name == "esignOTP")
        return {name, "otp", "", [in] { return Outcome{qb::esignOTP::showModal(*in)}; }};
    if (name == "esignKeyPassword")
        return {name, "keyPassword", "storeKeyPassword", [in] {
                    Outcome o;
                    o.text = qb::esignKeyPassword::showModal(o.store, *in);
                    return o;
                }};
    return {name, "pin", "", [in] { return Outcome{qb::esignPIN::showModal("Card #0001", *in)}; }};
}

Outcome callFromWorker(const Kind& k) {
    Outcome outcome;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        outcome = k.call();
        finished = true;
    });
    // The worker blocks until the dialog is answered; the event loop runs the
    // dialog meanwhile.
    (void)QTest::qWaitFor([&] { return finished.load(); }, 30000);
    worker.join();
    return outcome;
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<std::string>)

class CredentialDialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qb::installApplicationUi(); }

    void answers_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("tick");
        QTest::addColumn<QString>("ending");  // ok, cancel, escape, close
        QTest::addColumn<std::optional<std::string>>("result");
        QTest::addColumn<bool>("store");  // expected where there is a box

        using R = std::optional<std::string>;
        for (const char* dialog : {"esignPassword", "esignOTP", "esignKeyPassword", "esignPIN"}) {
            auto row = [&](const char* what) {
                return &QTest::newRow(qPrintable(QString("%1: %2").arg(dialog, what)));
            };
            *row("OK") << dialog << "s3cret" << false << "ok" << R("s3cret") << false;
            *row("OK on an empty field") << dialog << "" << false << "ok" << R("") << false;
            *row("OK with non-ASCII text")
                << dialog << QString::fromUtf8("pä ss€ 𝄞") << false << "ok"
                << R("p\xc3\xa4 ss\xe2\x82\xac \xf0\x9d\x84\x9e") << false;
            *row("Cancel") << dialog << "s3cret" << false << "cancel" << R() << false;
            *row("Esc") << dialog << "s3cret" << false << "escape" << R() << false;
            *row("window closed") << dialog << "s3cret" << false << "close" << R() << false;
            if (QString(dialog) == "esignPassword" || QString(dialog) == "esignKeyPassword") {
                *row("box ticked, OK") << dialog << "kept" << true << "ok" << R("kept") << true;
                *row("box ticked, Cancel") << dialog << "kept" << true << "cancel" << R() << false;
                *row("box ticked, window closed")
                    << dialog << "kept" << true << "close" << R() << false;
            }
        }
    }

    void answers() {
        QFETCH(QString, dialog);
        QFETCH(QString, typed);
        QFETCH(bool, tick);
        QFETCH(QString, ending);
        QFETCH(std::optional<std::string>, result);
        QFETCH(bool, store);

        Kind k = kind(dialog);
        QLineEdit::EchoMode echo = QLineEdit::Normal;
        DialogDriver driver;
        auto& expectation = driver.expect(dialog).fill(k.field, typed).inspect([&](QWidget* d) {
            echo = d->findChild<QLineEdit*>(k.field)->echoMode();
        });
        if (tick)
            expectation.tick(k.storeBox);
        if (ending == "ok")
            expectation.press("okButton");
        else if (ending == "cancel")
            expectation.press("cancelButton");
        else if (ending == "escape")
            expectation.pressEscape();
        else
            expectation.closeWindow();

        Outcome outcome = callFromWorker(k);
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(outcome.text, result);
        if (!k.storeBox.isEmpty())
            QCOMPARE(outcome.store, store);
        QCOMPARE(echo, QLineEdit::Password);
    }

    // However a dialog ends without OK, the secret typed into it is not left
    // in its field.
    void endingWithoutOkEmptiesTheField_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("ending");
        for (const char* dialog : {"esignPassword", "esignOTP", "esignKeyPassword", "esignPIN"}) {
            for (const char* ending : {"cancel", "escape"})
                QTest::newRow(qPrintable(QString("%1: %2").arg(dialog, ending)))
                    << dialog << ending;
        }
    }

    void endingWithoutOkEmptiesTheField() {
        QFETCH(QString, dialog);
        QFETCH(QString, ending);
        std::unique_ptr<QDialog> d;
        if (dialog == "esignPassword")
            d = std::make_unique<qb::esignPassword>();
        else if (dialog == "esignOTP")
            d = std::make_unique<qb::esignOTP>();
        else if (dialog == "esignKeyPassword")
            d = std::make_unique<qb::esignKeyPassword>();
        else
            d = std::make_unique<qb::esignPIN>();
        auto* field = d->findChild<QLineEdit*>(kind(dialog).field);
        QVERIFY(field);
        field->setText("s3cret");
        if (ending == "cancel")
            d->findChild<QAbstractButton*>("cancelButton")->click();
        else
            d->reject();
        QCOMPARE(d->result(), 0);
        QCOMPARE(field->text(), QString());
    }

    // What the dialog is for shows as plain text.
    void showsWhatItIsFor() {
        QString target, username;
        Qt::TextFormat format = Qt::AutoText;
        DialogDriver driver;
        driver.expect("esignPIN")
            .read("target", &target)
            .inspect([&](QWidget* d) { format = d->findChild<QLabel*>("target")->textFormat(); })
            .press("cancelButton");
        driver.expect("esignPassword").read("username", &username).press("cancelButton");
        std::thread worker([] {
            bool store = false;
            qb::esignPIN::showModal("<b>Card</b> #0001                ");
            qb::esignPassword::showModal("alice@example", store);
        });
        QVERIFY(driver.waitUntilDone());
        worker.join();
        QCOMPARE(target, QString("<b>Card</b> #0001                "));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(username, QString("alice@example"));
    }

    // Nothing of one call survives into the next: fresh fields, an unticked box.
    void twoCallsShowFreshDialogs() {
        QString secondField = "unread";
        bool secondBox = true;
        DialogDriver driver;
        driver.expect("esignPassword")
            .fill("password", "first")
            .tick("storePassword")
            .press("okButton");
        driver.expect("esignPassword")
            .read("password", &secondField)
            .inspect([&](QWidget* d) {
                secondBox = d->findChild<QAbstractButton*>("storePassword")->isChecked();
            })
            .fill("password", "second")
            .press("okButton");
        std::optional<std::string> first, second;
        bool firstStore = false, secondStore = true;
        std::thread worker([&] {
            first = qb::esignPassword::showModal("alice", firstStore);
            second = qb::esignPassword::showModal("alice", secondStore);
        });
        QVERIFY(driver.waitUntilDone());
        worker.join();
        QCOMPARE(first, std::optional<std::string>("first"));
        QVERIFY(firstStore);
        QCOMPARE(secondField, QString());
        QVERIFY(!secondBox);
        QCOMPARE(second, std::optional<std::string>("second"));
        QVERIFY(!secondStore);
    }

    // The native core's prompt: an empty PIN is a PIN; Cancel leaves the old one.
    void nativePinPrompt() {
        DialogDriver driver;
        driver.expect("esignPIN").press("okButton");
        driver.expect("esignPIN").fill("pin", "9999").press("cancelButton");
        bool emptyAnswered = false, cancelAnswered = true;
        bool emptyPresent = false;
        std::string kept;
        std::thread worker([&] {
            esign::SecretText pin;
            emptyAnswered = esign::askPIN("Card #0001", 0, pin);
            emptyPresent = pin.present() && pin.size() == 0;
            cancelAnswered = esign::askPIN("Card #0001", 0, pin);
            kept = pin.present() ? std::string(pin.data(), pin.size()) : "absent";
        });
        QVERIFY(driver.waitUntilDone());
        worker.join();
        QVERIFY(emptyAnswered);
        QVERIFY(emptyPresent);
        QVERIFY(!cancelAnswered);
        QCOMPARE(kept, std::string());
    }

    // In a window's scope the dialog is the window's. None comes once the run
    // is cancelled or the window has gone; one that is up ends as cancelled
    // when the run is cancelled, and goes with its window.
    void inTheWindowsScope_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("event");
        for (const char* dialog : {"esignPassword", "esignOTP", "esignKeyPassword", "esignPIN"}) {
            for (const char* event : {"none", "cancelled before", "window gone before",
                                      "cancelled while up", "window gone while up"})
                QTest::newRow(qPrintable(QString("%1: %2").arg(dialog, event))) << dialog << event;
        }
    }

    void inTheWindowsScope() {
        QFETCH(QString, dialog);
        QFETCH(QString, event);
        auto window = std::make_unique<QWidget>();
        window->show();
        QWidget* const windowAddress = window.get();
        std::atomic<bool> canceled{false};
        const qb::DialogScope scope(window.get(), [&] { return canceled.load(); });
        if (event == "cancelled before")
            canceled = true;
        if (event == "window gone before")
            window.reset();
        Kind k = kind(dialog, scope);

        // No expectation: a dialog that comes anyway fails the test.
        DialogDriver driver;
        QWidget* parent = nullptr;
        if (event == "none") {
            driver.expect(dialog)
                .inspect([&](QWidget* d) { parent = d->parentWidget(); })
                .fill(k.field, "s3cret")
                .press("okButton");
        } else if (event.endsWith("while up")) {
            driver.expect(dialog).fill(k.field, "s3cret").step([&](QWidget*, QString&) {
                if (event == "cancelled while up")
                    canceled = true;
                else
                    window.reset();
                return true;
            });
        }
        Outcome outcome = callFromWorker(k);
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(outcome.text, event == "none" ? std::optional<std::string>("s3cret")
                                               : std::optional<std::string>());
        if (event == "none")
            QCOMPARE(parent, windowAddress);
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Called on the GUI thread itself the dialog runs there directly.
    void fromTheGuiThread() {
        DialogDriver driver;
        driver.expect("esignOTP").fill("otp", "123456").press("okButton");
        QCOMPARE(qb::esignOTP::showModal(), std::optional<std::string>("123456"));
        QVERIFY(driver.waitUntilDone());
    }
};

QB_APP_TEST_MAIN(CredentialDialogsTest)
#include "test_credential_dialogs.moc"
