#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qb::test {

// Answers the application's modal dialogs the way a user would, from a timer
// on the GUI thread, so a test can run code that shows them (on the GUI thread
// or from a worker) without hanging:
//
//     DialogDriver driver;
//     driver.expect("esignPIN").fill("pin", "1234").press("okButton");
//     driver.expect("MessageBox").readAlert(&text).press("okButton");
//     ... code that shows the dialogs ...
//     QVERIFY(driver.waitUntilDone());
//
// Expectations are met in order, each by the next modal dialog whose
// objectName or class name matches (the application's alerts are named
// "MessageBox", their button "okButton"); its steps then run in order on it.
// A failing step (a control that is not there) fails the test and rejects the
// dialog. An application-modal dialog that nobody expects is rejected after a
// short grace, and an expected one that does not come within the time-out is
// dropped: both fail the test instead of leaving it hanging. Window-modal
// sheets are answered only when expected.
class DialogDriver {
  public:
    class Expectation;
    using Step = std::function<bool(QWidget* dialog, QString& failure)>;

    explicit DialogDriver(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Fails the running test (unless it already failed) when an expectation was
    // not met or something went wrong.
    ~DialogDriver();
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    // The next modal dialog to come, by objectName or class name.
    Expectation& expect(const QString& name);

    // Runs the event loop until every expectation has been met and its steps
    // have run; false when one failed or the time ran out.
    bool waitUntilDone();
    bool done() const;
    QStringList failures() const { return failures_; }
    // Hands over the failures so far; a test of the driver itself takes them
    // so that they do not fail it.
    QStringList takeFailures() { return std::exchange(failures_, {}); }

    class Expectation {
      public:
        // Types text into the line edit named field, replacing what it holds.
        Expectation& fill(const QString& field, const QString& text);
        // Clicks the check box named box when its state differs from on.
        Expectation& tick(const QString& box, bool on = true);
        // Selects the row of the item view named view; -1 clears the selection.
        Expectation& selectRow(const QString& view, int row);
        // The text of the label, line edit or button named widget.
        Expectation& read(const QString& widget, QString* text);
        // The text, icon and informative text of an alert.
        Expectation& readAlert(QString* text, QMessageBox::Icon* icon = nullptr,
                               QString* informative = nullptr);
        // Any look at the dialog.
        Expectation& inspect(std::function<void(QWidget* dialog)> look);
        // Clicks the button named button; it must be enabled.
        Expectation& press(const QString& button);
        // The Esc key on the dialog's focus widget.
        Expectation& pressEscape();
        // Closes the dialog's window as the window manager's close button does.
        Expectation& closeWindow();
        // A step of the test's own.
        Expectation& step(Step step);

      private:
        friend class DialogDriver;
        explicit Expectation(QString name) : name_(std::move(name)) {}
        QString name_;
        std::vector<Step> steps_;
    };

  private:
    void tick();
    void start(std::shared_ptr<Expectation> expectation, QWidget* dialog);
    void fail(const QString& failure);

    std::chrono::milliseconds timeout_;
    QTimer timer_;
    std::deque<std::shared_ptr<Expectation>> queue_;
    QElapsedTimer headSince_;        // how long the head has waited
    QElapsedTimer unexpectedSince_;  // how long an unexpected dialog has been up
    bool starting_ = false;          // a matched dialog's steps are queued
    int running_ = 0;                // step runs not yet returned
    QStringList failures_;
};

}  // namespace qb::test
