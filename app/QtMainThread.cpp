#include "app/QtMainThread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <mutex>

namespace qb {

struct QtMainThread::State {
    std::mutex mutex;
    // Receives the queued tasks; null once the loop has ended or it was
    // destroyed with the application.
    QObject* context = nullptr;
};

namespace {

// On the GUI thread. Deleting the context removes its queued tasks; their
// destruction tells each waiting worker that its task did not run.
void stopState(QtMainThread::State& state) {
    QObject* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        context = state.context;
        state.context = nullptr;
    }
    delete context;
}

}  // namespace

QtMainThread::QtMainThread()
    : state_(std::make_shared<State>()), guiThread_(QCoreApplication::instance()->thread()) {
    auto* context = new QObject(QCoreApplication::instance());
    state_->context = context;
    std::shared_ptr<State> state = state_;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context,
                     [state] { stopState(*state); });
    // Destroyed with the application without an ended loop (as in tests).
    QObject::connect(context, &QObject::destroyed, [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->context = nullptr;
    });
}

QtMainThread::~QtMainThread() {
    if (isCurrent()) {
        stop();
        return;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->context)
        state_->context->deleteLater();
    state_->context = nullptr;
}

bool QtMainThread::isCurrent() const {
    return QThread::currentThread() == guiThread_;
}

bool QtMainThread::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->context)
        return false;
    return QMetaObject::invokeMethod(state_->context, std::move(fn), Qt::QueuedConnection);
}

void QtMainThread::stop() {
    stopState(*state_);
}

}  // namespace qb
