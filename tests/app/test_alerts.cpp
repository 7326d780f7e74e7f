// The application's alerts: text and style by status, message keys looked up
// in the string table "Main", suffixes and details shown as they are, and a
// worker that waits until the alert is closed.
#include <QLabel>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "app/ApplicationUi.h"
#include "platform/MessageBox.h"
#include "platform/StringTable.h"
#include "session/Status.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/app/support/StringTable.h"

// Lets an optional message serve as a column of the data-driven rows.
Q_DECLARE_METATYPE(std::optional<std::string>)

using qb::MessageBox;
using qb::test::DialogDriver;
using qb::test::StringTable;

class AlertsTest : public QObject {
    Q_OBJECT

  private slots:
    // Installs the application's UI once, before any test function shows an alert.
    void initTestCase() { qb::installApplicationUi(); }

    void statusAlert_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<std::optional<std::string>>("message");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");

        // Icons are kept as int because the icon column is declared int.
        const int info = QMessageBox::Information, warn = QMessageBox::Warning,
                  crit = QMessageBox::Critical;
        using M = std::optional<std::string>;
        // A code with no message and no standard text shows an empty text, yet its icon still
        // follows the code.
        QTest::newRow("OK") << "OK" << M() << "" << info;
        QTest::newRow("OK with message") << "OK" << M("Signed.") << "Signed." << info;
        QTest::newRow("CANCEL") << "CANCEL" << M() << "Operation canceled!" << warn;
        QTest::newRow("CANCEL with message")
            << "CANCEL" << M("by the user") << "Operation canceled!\nby the user" << warn;
        QTest::newRow("ERROR") << "ERROR" << M() << "Error occurred during the operation!" << crit;
        QTest::newRow("ERROR with message")
            << "ERROR" << M("Session expired")
            << "Error occurred during the operation!\nSession expired" << crit;
        // A lower-case code still chooses the warning icon but gets no standard text, so only the
        // message shows.
        QTest::newRow("lower-case code") << "cancel" << M("later") << "later" << warn;
        // Any code that is not listed gets the warning icon.
        QTest::newRow("unlisted code") << "BUSY" << M() << "" << warn;
        QTest::newRow("unlisted code with message")
            << "BUSY" << M("try again") << "try again" << warn;
        // An empty message still adds the line break after the standard text.
        QTest::newRow("empty message after a text") << "CANCEL" << M("") << "Operation canceled!\n"
                                                    << warn;
        // Markup is expected verbatim, and statusAlert also requires plain text format, so it is
        // never rendered.
        QTest::newRow("markup in the message")
            << "ERROR" << M("<b>bold</b> & <a href='x'>link</a>")
            << "Error occurred during the operation!\n<b>bold</b> & <a href='x'>link</a>" << crit;
    }

    void statusAlert() {
        QFETCH(QString, code);
        QFETCH(std::optional<std::string>, message);
        QFETCH(QString, text);
        QFETCH(int, icon);

        QString shown;
        QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        int buttons = 0;
        // The expectation is queued before show, so the driver can answer the alert even if show
        // does not return until the alert is closed.
        DialogDriver driver;
        driver.expect("MessageBox")
            .readAlert(&shown, &shownIcon)
            .inspect([&](QWidget* box) {
                // The static_cast holds because readAlert, which runs first, ends the expectation
                // for anything that is no QMessageBox.
                format = static_cast<QMessageBox*>(box)->textFormat();
                buttons = static_cast<QMessageBox*>(box)->buttons().size();
            })
            .press("okButton");
        MessageBox::show(qb::Status{code.toStdString(), message});
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(shown, text);
        QCOMPARE(int(shownIcon), icon);
        // Plain text format and a single button: the alert shows its text literally and offers
        // only OK.
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(buttons, 1);
    }

    // Keys are looked up in the table "Main"; suffixes and messages never are.
    void keysAreLookedUpSuffixesAreNot_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("text");
        QTest::newRow("key") << "key"
                             << "Falsche URL!";
        // A key missing from the table shows as given.
        QTest::newRow("key without a translation") << "untranslated"
                                                   << "No certifcate selected!";
        QTest::newRow("key with suffix") << "suffix"
                                         << "Falscher PIN! Versuche übrig: 3";
        // Only the first argument is looked up: the suffix "Bad URL!" follows untranslated, with
        // no blank between.
        QTest::newRow("suffix that is a key") << "suffix is a key"
                                              << "Falsche URL!Bad URL!";
        // The status's standard text is translated but its message is not, even though the message
        // is itself a key.
        QTest::newRow("status message that is a key") << "status"
                                                      << "Vorgang abgebrochen!\nBad URL!";
        QTest::newRow("error description") << "error"
                                           << "Bad URL!";
    }

    void keysAreLookedUpSuffixesAreNot() {
        QFETCH(QString, call);
        QFETCH(QString, text);
        // The esignWait entry puts the same key in another table, so seeing "wrong table" would
        // mean the lookup used the wrong context.
        StringTable table({
            {{"Main", "Bad URL!"}, "Falsche URL!"},
            {{"Main", "Wrong PIN! Number of tries left: "}, "Falscher PIN! Versuche übrig: "},
            {{"Main", "Operation canceled!"}, "Vorgang abgebrochen!"},
            {{"esignWait", "Bad URL!"}, "wrong table"},
        });
        QString shown;
        DialogDriver driver;
        driver.expect("MessageBox").readAlert(&shown).press("okButton");
        if (call == "key")
            MessageBox::show("Bad URL!");
        else if (call == "untranslated")
            MessageBox::show("No certifcate selected!");
        else if (call == "suffix")
            MessageBox::show("Wrong PIN! Number of tries left: ", "3");
        else if (call == "suffix is a key")
            MessageBox::show("Bad URL!", "Bad URL!");
        else if (call == "status")
            MessageBox::show(qb::Status{"CANCEL", "Bad URL!"});
        else
            MessageBox::showError("Bad URL!");
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(shown, text);
    }

    // A message and suffix without a translation read as the code passes them.
    void suffixFollowsTheKeyWithoutBlank() {
        QString shown;
        DialogDriver driver;
        driver.expect("MessageBox").readAlert(&shown).press("okButton");
        // With no table installed, the suffix "0" is appended directly to the key's text.
        MessageBox::show("Wrong keypassword! Number of tries left: ", "0");
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(shown, QString("Wrong keypassword! Number of tries left: 0"));
    }

    void errorDetailIsPlainText() {
        QString text, informative;
        // Starts as RichText so that the final compare proves the label really reports PlainText.
        Qt::TextFormat format = Qt::RichText;
        DialogDriver driver;
        driver.expect("MessageBox")
            .readAlert(&text, nullptr, &informative)
            .inspect([&](QWidget* box) {
                // The name that Qt gives the message box's informative-text label.
                auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
                // A failing QVERIFY here only leaves the lambda; format then stays RichText, so
                // the final compare fails too.
                QVERIFY(label);
                format = label->textFormat();
            })
            .press("okButton");
        // The detail holds markup with a link; it must arrive as informative text and be shown
        // literally.
        MessageBox::showError("The server's reply cannot be read.",
                              std::string("<a href=\"https://evil.example\">click</a>"));
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(text, QString("The server's reply cannot be read."));
        QCOMPARE(informative, QString("<a href=\"https://evil.example\">click</a>"));
        QCOMPARE(format, Qt::PlainText);
    }

    // The core's string-table lookups read Qt's translations, from any thread;
    // without one, the client's English texts, where a value is not its key.
    void stringTablesForTheCore() {
        // With no translator installed, languageCode reads "en" and a plain key reads as itself.
        QCOMPARE(qb::localizedString("Main", "languageCode"), std::string("en"));
        QCOMPARE(qb::localizedString("Main", "Invalid URI!"), std::string("Invalid URI!"));
        StringTable table({{{"Main", "languageCode"}, "de"}});
        std::string fromWorker;
        // The worker is joined before the compare, so fromWorker is fully written by then.
        std::thread worker([&] { fromWorker = qb::localizedString("Main", "languageCode"); });
        worker.join();
        QCOMPARE(fromWorker, std::string("de"));
        // The installed entry exists only under "Main", so another table gets the key back
        // unchanged.
        QCOMPARE(qb::localizedString("esignWait", "languageCode"), std::string("languageCode"));
    }

    // A worker's show returns only once the user has closed the alert.
    void workerWaitsUntilTheAlertIsClosed() {
        std::atomic<bool> returned{false};
        // Starts true, so the check fails if the inspect step never ran.
        bool returnedWhileUp = true;
        DialogDriver driver;
        driver.expect("MessageBox")
            .inspect([&](QWidget*) { returnedWhileUp = returned.load(); })
            .press("okButton");
        std::thread worker([&] {
            MessageBox::show("Failed to sign hashes!");
            returned = true;
        });
        QVERIFY(driver.waitUntilDone());
        // Joined only after the driver is done, since show returns only once okButton has closed
        // the alert.
        worker.join();
        QVERIFY(!returnedWhileUp);
        QVERIFY(returned.load());
    }

    // Alerts from two workers at once are shown one after the other.
    void alertsFromTwoWorkers() {
        QStringList shown;
        DialogDriver driver;
        // One identical expectation per alert; the second can match only after the first has been
        // answered.
        for (int i = 0; i < 2; ++i) {
            driver.expect("MessageBox")
                .inspect([&](QWidget* box) { shown << static_cast<QMessageBox*>(box)->text(); })
                .press("okButton");
        }
        std::thread first([] { MessageBox::show("Bad URL!"); });
        std::thread second([] { MessageBox::show("Invalid server!"); });
        QVERIFY(driver.waitUntilDone());
        first.join();
        second.join();
        // Which worker's alert comes first depends on the threads, so the texts are sorted before
        // comparing.
        shown.sort();
        QCOMPARE(shown, QStringList({"Bad URL!", "Invalid server!"}));
    }
};

// Runs AlertsTest under the shared test main; the moc output included after it supplies the
// Q_OBJECT code for a class declared in this source file.
QB_APP_TEST_MAIN(AlertsTest)
#include "test_alerts.moc"
