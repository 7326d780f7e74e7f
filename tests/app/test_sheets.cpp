// The countdown and approval sheets as the remote providers use them from a
// worker thread: window-modal on their window, a countdown text from the table
// "esignWait", a secure identifier, and a cancel flag that Cancel, Esc and the
// window's close only raise while the sheet stays up until the worker ends it.
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

#include "app/ApplicationUi.h"
#include "app/WindowSheets.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/app/support/StringTable.h"

using qb::Sheet;
using qb::WindowSheets;
using qb::test::DialogDriver;
using qb::test::StringTable;

namespace {

// Runs fn on a worker thread while the event loop goes on; returns its result.
template <typename Fn>
auto onWorker(Fn fn) -> decltype(fn()) {
    using Result = decltype(fn());
    std::conditional_t<std::is_void_v<Result>, bool, Result> result{};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        if constexpr (std::is_void_v<Result>)
            fn();
        else
            result = fn();
        finished = true;
    });
    (void)QTest::qWaitFor([&] { return finished.load(); }, 30000);
    worker.join();
    if constexpr (!std::is_void_v<Result>)
        return result;
}

QDialog* sheetOf(QWidget* window, const char* name) {
    return window->findChild<QDialog*>(name);
}

}  // namespace

class SheetsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qb::installApplicationUi(); }

    void init() {
        window = std::make_unique<QWidget>();
        window->show();
    }
    void cleanup() { window.reset(); }

    void waitSheetIsWindowModalAndCountsDown() {
        StringTable table({{{"esignWait", " second(s) remaining"}, " Sekunde(n) verbleibend"},
                           {{"Main", " second(s) remaining"}, "wrong table"}});
        WindowSheets sheets(window.get());
        std::unique_ptr<Sheet> sheet = onWorker([&] { return sheets.beginWaitSheet(); });
        QVERIFY(sheet);
        QDialog* dialog = sheetOf(window.get(), "esignWait");
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        auto* remaining = dialog->findChild<QLabel*>("remaining");

        for (int seconds : {1, 0, 300}) {
            onWorker([&] { sheet->showRemaining(seconds); });
            QCOMPARE(remaining->text(), QString::number(seconds) + " Sekunde(n) verbleibend");
        }
        QPointer<QDialog> alive(dialog);
        onWorker([&] { sheet->close(); });
        QVERIFY(!alive || !alive->isVisible());
        QTRY_VERIFY(!alive);
        onWorker([&] {
            sheet->showRemaining(5);
            sheet->close();
        });
        QVERIFY(!sheet->cancelPressed());
    }

    void untranslatedCountdown() {
        WindowSheets sheets(window.get());
        std::unique_ptr<Sheet> sheet = sheets.beginWaitSheet();
        sheet->showRemaining(1);
        QCOMPARE(sheetOf(window.get(), "esignWait")->findChild<QLabel*>("remaining")->text(),
                 QString("1 second(s) remaining"));
    }

    // Each way the user asks to cancel raises the flag and leaves the sheet up;
    // asking again changes nothing.
    void cancelRaisesTheFlagOnly_data() {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("how");
        for (const char* sheet : {"esignWait", "esignTapVouch"}) {
            for (const char* how : {"cancel", "escape", "close"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(sheet, how))) << sheet << how;
        }
    }

    void cancelRaisesTheFlagOnly() {
        QFETCH(QString, sheet);
        QFETCH(QString, how);
        WindowSheets sheets(window.get());
        std::unique_ptr<Sheet> handle = onWorker([&] {
            return sheet == "esignWait" ? sheets.beginWaitSheet()
                                        : sheets.beginApprovalSheet("7F3A");
        });
        QVERIFY(handle);
        QVERIFY(!handle->cancelPressed());

        DialogDriver driver;
        for (int i = 0; i < 2; ++i) {
            auto& expectation = driver.expect(sheet);
            if (how == "cancel")
                expectation.press("cancelButton");
            else if (how == "escape")
                expectation.pressEscape();
            else
                expectation.closeWindow();
        }
        QVERIFY(driver.waitUntilDone());
        QPointer<QDialog> dialog = sheetOf(window.get(), qPrintable(sheet));
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(onWorker([&] { return handle->cancelPressed(); }));

        onWorker([&] { handle->close(); });
        QVERIFY(!dialog || !dialog->isVisible());
        QTRY_VERIFY(!dialog);
        QVERIFY(handle->cancelPressed());
    }

    // A provider's loop: it reads the flag between steps and ends the sheet
    // itself once the user cancelled.
    void workerLoopEndsOnCancel() {
        WindowSheets sheets(window.get());
        std::atomic<int> steps{0};
        std::atomic<bool> cancelled{false}, finished{false}, giveUp{false};
        std::thread worker([&] {
            std::unique_ptr<Sheet> sheet = sheets.beginWaitSheet();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!giveUp && std::chrono::steady_clock::now() < deadline) {
                if (sheet->cancelPressed()) {
                    cancelled = true;
                    break;
                }
                sheet->showRemaining(++steps);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sheet->close();
            finished = true;
        });
        // Cancel comes once the loop has taken a step, so that the flag is read
        // between steps and not only before the first.
        const bool stepped = QTest::qWaitFor([&] { return steps.load() > 0; }, 15000);
        bool answered = false;
        if (stepped) {
            DialogDriver driver;
            driver.expect("esignWait").press("cancelButton");
            answered = driver.waitUntilDone();
        }
        giveUp = answered ? giveUp.load() : true;
        (void)QTest::qWaitFor([&] { return finished.load(); }, 120000);
        worker.join();
        QVERIFY(stepped);
        QVERIFY(answered);
        QVERIFY(cancelled.load());
        QVERIFY(!sheetOf(window.get(), "esignWait") ||
                !sheetOf(window.get(), "esignWait")->isVisible());
    }

    void approvalSheetShowsIdentifierAndLogo_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shown");
        QTest::newRow("identifier") << "4F 2A 9C"
                                    << "Secure identifier: 4F 2A 9C";
        QTest::newRow("empty identifier") << ""
                                          << "Secure identifier: ";
        QTest::newRow("markup") << "<b>X</b>"
                                << "Secure identifier: <b>X</b>";
    }

    void approvalSheetShowsIdentifierAndLogo() {
        QFETCH(QString, id);
        QFETCH(QString, shown);
        WindowSheets sheets(window.get());
        std::unique_ptr<Sheet> sheet =
            onWorker([&] { return sheets.beginApprovalSheet(id.toStdString()); });
        QVERIFY(sheet);
        QDialog* dialog = sheetOf(window.get(), "esignTapVouch");
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        auto* label = dialog->findChild<QLabel*>("secureID");
        QCOMPARE(label->text(), shown);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        auto* logo = dialog->findChild<QLabel*>("logo");
        QVERIFY(!logo->pixmap().isNull());
        // The approval sheet has no countdown.
        onWorker([&] { sheet->showRemaining(3); });
        QCOMPARE(label->text(), shown);
    }

    // A window that has gone shows no sheet; a sheet whose window went changes
    // nothing more, and its flag can still be read.
    void windowGone() {
        WindowSheets sheets(window.get());
        std::unique_ptr<Sheet> open = onWorker([&] { return sheets.beginWaitSheet(); });
        QVERIFY(open);
        window.reset();
        QVERIFY(!onWorker([&] { return sheets.beginWaitSheet(); }));
        QVERIFY(!onWorker([&] { return sheets.beginApprovalSheet("ID"); }));
        onWorker([&] {
            open->showRemaining(2);
            open->close();
        });
        QVERIFY(!open->cancelPressed());
    }

    // Once the window's run is cancelled no sheet is begun.
    void cancelledRunShowsNoSheet() {
        std::atomic<bool> canceled{false};
        WindowSheets sheets(qb::DialogScope(window.get(), [&] { return canceled.load(); }));
        std::unique_ptr<Sheet> open = onWorker([&] { return sheets.beginWaitSheet(); });
        QVERIFY(open);
        QCOMPARE(sheetOf(window.get(), "esignWait")->parentWidget(), window.get());
        onWorker([&] { open->close(); });
        canceled = true;
        QVERIFY(!onWorker([&] { return sheets.beginWaitSheet(); }));
        QVERIFY(!onWorker([&] { return sheets.beginApprovalSheet("ID"); }));
        QVERIFY(!sheetOf(window.get(), "esignTapVouch"));
    }

  private:
    std::unique_ptr<QWidget> window;
};

QB_APP_TEST_MAIN(SheetsTest)
#include "test_sheets.moc"
