// The dialog driver itself: a test that meets no dialog, or an unexpected
// one, fails in time instead of hanging, and the dialog is closed.
#include <QDialog>
#include <QMessageBox>

#include <chrono>

#include "app/ApplicationUi.h"
#include "app/esignOTP.h"
#include "platform/MessageBox.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"

using namespace std::chrono_literals;
using qb::test::DialogDriver;

class DialogDriverTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qb::installApplicationUi(); }

    void expectedDialogThatNeverComes() {
        DialogDriver driver(300ms);
        driver.expect("esignPIN").press("okButton");
        QVERIFY(!driver.waitUntilDone());
        QStringList failures = driver.takeFailures();
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains("esignPIN"), qPrintable(failures[0]));
    }

    // An alert nobody expected is closed, so the code that showed it goes on.
    void unexpectedDialogIsRejected() {
        DialogDriver driver(300ms);
        qb::MessageBox::show("Bad URL!");
        QStringList failures = driver.takeFailures();
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains("unexpected dialog MessageBox"), qPrintable(failures[0]));
    }

    // A step that finds no control rejects the dialog: Cancel for the caller.
    void missingControlRejectsTheDialog() {
        DialogDriver driver;
        driver.expect("esignOTP").fill("no such field", "1").press("okButton");
        QCOMPARE(qb::esignOTP::showModal(), std::optional<std::string>());
        QStringList failures = driver.takeFailures();
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains("no such field"), qPrintable(failures[0]));
    }

    // A step can open a nested dialog, which the next expectation answers.
    void nestedDialogs() {
        QString text;
        DialogDriver driver;
        driver.expect("esignOTP").inspect([](QWidget*) {
            qb::MessageBox::show("Wrong password!");
        });
        driver.expect("MessageBox").readAlert(&text).press("okButton");
        driver.expect("esignOTP").fill("otp", "7").press("okButton");
        QCOMPARE(qb::esignOTP::showModal(), std::optional<std::string>("7"));
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(text, QString("Wrong password!"));
    }
};

QB_APP_TEST_MAIN(DialogDriverTest)
#include "test_dialog_driver.moc"
