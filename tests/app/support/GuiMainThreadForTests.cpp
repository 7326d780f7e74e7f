/*
 * Installs, for the lifetime of the object, a main thread backed by the Qt application's event
 * loop. Posted functions are queued to the application object and run on its thread the next time
 * the loop turns.
 */
#include "tests/app/support/GuiMainThreadForTests.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qb::test {

namespace {

class QtLoopThread : public MainThread {
  public:
    bool isCurrent() const override {
        auto* app = QCoreApplication::instance();
        return app && QThread::currentThread() == app->thread();
    }
    bool post(std::function<void()> fn) override {
        auto* app = QCoreApplication::instance();
        // Without an application nothing could run the function, so post reports failure.
        if (!app)
            return false;
        return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
};

}  // namespace

GuiMainThreadForTests::GuiMainThreadForTests() : thread_(std::make_shared<QtLoopThread>()) {
    setMainThread(thread_);
}

GuiMainThreadForTests::~GuiMainThreadForTests() {
    setMainThread(nullptr);
}

}  // namespace qb::test
