/*
 * A timer on the GUI thread, firing every 10 ms, polls the active modal widget and compares it
 * with the head of the expectation queue. On a match, it queues that expectation's steps to run on
 * the dialog from the event loop. tick, start and done share the queue, the two elapsed timers,
 * the starting_ flag and the running_ count. starting_ blocks further matching until the queued
 * steps begin, and running_ keeps done false while they run. Failures collect in failures_ and
 * surface through waitUntilDone or, at destruction, as one test failure.
 */
#include "tests/app/support/DialogDriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QWindow>
#include <QtTest>

namespace qb::test {

namespace {

// Polling period: a dialog is noticed roughly this long after it becomes the active modal widget.
constexpr int kTickMs = 10;
// How long an application-modal dialog that nobody expects may stay up.
constexpr qint64 kUnexpectedGraceMs = 2000;

// Names a dialog in failure texts as "objectName (ClassName)".
QString describe(const QWidget* dialog) {
    return QStringLiteral("%1 (%2)").arg(dialog->objectName(),
                                         QString::fromLatin1(dialog->metaObject()->className()));
}

// A name matches the objectName, the full class name or its last scope, so "MessageBox" matches a
// namespaced class ending in "::MessageBox".
bool matches(const QWidget* dialog, const QString& name) {
    return dialog->objectName() == name ||
           QString::fromLatin1(dialog->metaObject()->className()) == name ||
           QString::fromLatin1(dialog->metaObject()->className()).endsWith("::" + name);
}

// Finds a named descendant of type T; when there is none, it writes why into failure and gives
// null, and each caller turns that into a failed step.
template <typename T>
T* child(QWidget* dialog, const QString& name, QString& failure) {
    T* found = dialog->findChild<T*>(name);
    if (!found)
        failure =
            QStringLiteral("no %1 named \"%2\" in %3")
                .arg(QString::fromLatin1(T::staticMetaObject.className()), name, describe(dialog));
    return found;
}

// A QDialog is rejected so that its exec returns as cancelled; other widgets are only closed.
void rejectDialog(QWidget* dialog) {
    if (auto* d = qobject_cast<QDialog*>(dialog))
        d->reject();
    else
        dialog->close();
}

}  // namespace

// The timer starts at once, so dialogs are answered whenever the loop turns, even before any
// expect call.
DialogDriver::DialogDriver(std::chrono::milliseconds timeout) : timeout_(timeout) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(kTickMs);
}

// The timer stops first so that tick cannot run during destruction. Each unmet expectation adds a
// failure, and all failures join into a single qFail, which is skipped when the test has already
// failed.
DialogDriver::~DialogDriver() {
    timer_.stop();
    for (const auto& expectation : queue_)
        failures_ << QStringLiteral("expected dialog \"%1\" never came").arg(expectation->name_);
    if (!failures_.isEmpty() && !QTest::currentTestFailed())
        QTest::qFail(qPrintable(failures_.join(QStringLiteral("; "))), __FILE__, __LINE__);
}

DialogDriver::Expectation& DialogDriver::expect(const QString& name) {
    // Only the first expectation into an empty queue starts the head's clock; later ones wait
    // until they become head, when tick restarts it.
    if (queue_.empty())
        headSince_.start();
    queue_.push_back(std::shared_ptr<Expectation>(new Expectation(name)));
    return *queue_.back();
}

bool DialogDriver::done() const {
    return queue_.empty() && !starting_ && running_ == 0;
}

bool DialogDriver::waitUntilDone() {
    (void)QTest::qWaitFor([this] { return done() || !failures_.isEmpty(); },
                          static_cast<int>(timeout_.count()) + 1000);
    // Both conditions must hold: every expectation was met, and no failure was recorded, whether
    // during this wait or earlier.
    return done() && failures_.isEmpty();
}

void DialogDriver::fail(const QString& failure) {
    failures_ << failure;
    qWarning("dialog driver: %s", qPrintable(failure));
}

void DialogDriver::tick() {
    // While a matched dialog's steps are queued but not begun, that dialog is still the active
    // modal one and must be neither matched again nor counted as unexpected.
    if (starting_)
        return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible()) {
        // Only the head is compared, so a dialog that matches a later expectation counts as
        // unexpected.
        if (!queue_.empty() && matches(modal, queue_.front()->name_)) {
            unexpectedSince_.invalidate();
            std::shared_ptr<Expectation> head = queue_.front();
            queue_.pop_front();
            // The next head's clock starts now, so each expectation gets the full time-out from
            // the moment its predecessor was met.
            if (!queue_.empty())
                headSince_.start();
            start(head, modal);
            return;
        }
        // Window-modal dialogs that nobody expects are left alone; only application-modal ones are
        // timed and rejected.
        if (modal->windowModality() == Qt::ApplicationModal) {
            if (!unexpectedSince_.isValid()) {
                unexpectedSince_.start();
            } else if (unexpectedSince_.elapsed() > kUnexpectedGraceMs) {
                unexpectedSince_.invalidate();
                fail(
                    QStringLiteral("unexpected dialog %1").arg(describe(modal)) +
                    (queue_.empty()
                         ? QString()
                         : QStringLiteral(" while waiting for \"%1\"").arg(queue_.front()->name_)));
                rejectDialog(modal);
                return;
            }
        }
    } else {
        // With no modal dialog up, the grace resets, so the next unexpected dialog gets a fresh
        // 2000 ms.
        unexpectedSince_.invalidate();
    }
    // A head that does not come in time is dropped with a failure and its successor gets a fresh
    // clock, so one missing dialog does not also time out the rest at once.
    if (!queue_.empty() && headSince_.elapsed() > timeout_.count()) {
        fail(QStringLiteral("no dialog \"%1\" within %2 ms")
                 .arg(queue_.front()->name_)
                 .arg(timeout_.count()));
        queue_.pop_front();
        headSince_.start();
    }
}

void DialogDriver::start(std::shared_ptr<Expectation> expectation, QWidget* dialog) {
    starting_ = true;
    // The QPointer turns null if the dialog is deleted before or between steps, and the loop
    // checks for that.
    QPointer<QWidget> target(dialog);
    // The steps run from the event loop, not from this tick: a step may open a
    // nested modal dialog, which the timer must then be free to answer.
    QTimer::singleShot(0, &timer_, [this, expectation, target] {
        starting_ = false;
        // Runs can nest: a step that opens another modal dialog lets tick start that dialog's
        // steps inside this run, so running_ may exceed one.
        ++running_;
        for (const Step& step : expectation->steps_) {
            if (!target) {
                fail(QStringLiteral("dialog \"%1\" went away before its steps ran")
                         .arg(expectation->name_));
                break;
            }
            QString failure;
            // A failing step ends this expectation, and the dialog is rejected if it still exists,
            // so the code that showed it can return.
            if (!step(target, failure)) {
                fail(failure);
                if (target)
                    rejectDialog(target);
                break;
            }
        }
        --running_;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::step(Step step) {
    steps_.push_back(std::move(step));
    return *this;
}

DialogDriver::Expectation& DialogDriver::Expectation::fill(const QString& field,
                                                           const QString& text) {
    return step([field, text](QWidget* dialog, QString& failure) {
        auto* edit = child<QLineEdit>(dialog, field, failure);
        if (!edit)
            return false;
        // Focus, then select all, then insert: this replaces the whole content, as a user typing
        // over it would.
        edit->setFocus();
        edit->selectAll();
        edit->insert(text);
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::tick(const QString& box, bool on) {
    return step([box, on](QWidget* dialog, QString& failure) {
        auto* button = child<QAbstractButton>(dialog, box, failure);
        if (!button)
            return false;
        // The button is clicked only when its state differs, so asking for the current state does
        // nothing.
        if (button->isChecked() != on)
            button->click();
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::selectRow(const QString& view, int row) {
    return step([view, row](QWidget* dialog, QString& failure) {
        auto* items = child<QAbstractItemView>(dialog, view, failure);
        if (!items)
            return false;
        // Any negative row clears the selection instead of failing.
        if (row < 0) {
            items->clearSelection();
            return true;
        }
        QModelIndex index = items->model()->index(row, 0);
        if (!index.isValid()) {
            failure = QStringLiteral("no row %1 in \"%2\"").arg(row).arg(view);
            return false;
        }
        // ClearAndSelect with Rows selects the whole row at column 0 and makes it current,
        // replacing any earlier selection.
        items->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::read(const QString& widget, QString* text) {
    return step([widget, text](QWidget* dialog, QString& failure) {
        // A missing widget gives null, which every cast below rejects, so it fails the same way as
        // a widget of another type.
        QWidget* found = dialog->findChild<QWidget*>(widget);
        if (auto* label = qobject_cast<QLabel*>(found))
            *text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(found))
            *text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(found))
            *text = button->text();
        else {
            failure =
                QStringLiteral("no text widget named \"%1\" in %2").arg(widget, describe(dialog));
            return false;
        }
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::readAlert(QString* text,
                                                                QMessageBox::Icon* icon,
                                                                QString* informative) {
    return step([text, icon, informative](QWidget* dialog, QString& failure) {
        // Only a QMessageBox counts as an alert; each output pointer may be null to skip that
        // part.
        auto* box = qobject_cast<QMessageBox*>(dialog);
        if (!box) {
            failure = QStringLiteral("%1 is no alert").arg(describe(dialog));
            return false;
        }
        if (text)
            *text = box->text();
        if (icon)
            *icon = box->icon();
        if (informative)
            *informative = box->informativeText();
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::inspect(
    std::function<void(QWidget* dialog)> look) {
    // The look cannot fail the step; a QVERIFY inside it fails the test but only returns from the
    // look.
    return step([look = std::move(look)](QWidget* dialog, QString&) {
        look(dialog);
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::press(const QString& button) {
    return step([button](QWidget* dialog, QString& failure) {
        auto* found = child<QAbstractButton>(dialog, button, failure);
        if (!found)
            return false;
        // A disabled button fails the step instead of being clicked.
        if (!found->isEnabled()) {
            failure =
                QStringLiteral("button \"%1\" of %2 is disabled").arg(button, describe(dialog));
            return false;
        }
        found->click();
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::pressEscape() {
    return step([](QWidget* dialog, QString&) {
        // The key goes to the focus widget, where a user's key press would land, or to the dialog
        // itself when nothing has focus.
        QWidget* focus = dialog->focusWidget();
        QTest::keyClick(focus ? focus : dialog, Qt::Key_Escape);
        return true;
    });
}

DialogDriver::Expectation& DialogDriver::Expectation::closeWindow() {
    return step([](QWidget* dialog, QString&) {
        // Closing the native window sends a close event as the window manager would; a widget
        // without a window handle is closed directly.
        if (QWindow* window = dialog->windowHandle())
            window->close();
        else
            dialog->close();
        return true;
    });
}

}  // namespace qb::test
