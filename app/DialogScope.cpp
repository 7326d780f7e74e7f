#include "app/DialogScope.h"

#include <QDialog>
#include <QTimer>

#include <chrono>

namespace qb {

namespace {

// How often an open dialog looks whether its run was cancelled.
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

DialogScope::DialogScope(QWidget* window, std::function<bool()> canceled)
    : hasWindow_(window != nullptr), window_(window), canceled_(std::move(canceled)) {}

bool DialogScope::canceled() const {
    return canceled_ && canceled_();
}

bool DialogScope::open() const {
    return !canceled() && (!hasWindow_ || window_);
}

std::optional<int> DialogScope::exec(QDialog* dialog) const {
    QPointer<QDialog> alive(dialog);
    if (canceled_) {
        // The run's flag has no signal: the dialog looks while it is up.
        auto* watch = new QTimer(dialog);
        QObject::connect(watch, &QTimer::timeout, dialog, [dialog, canceled = canceled_] {
            if (canceled())
                dialog->reject();
        });
        watch->start(kCancelPoll);
    }
    const int code = dialog->exec();
    if (!alive)
        return std::nullopt;
    return code;
}

}  // namespace qb
