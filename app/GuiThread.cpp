/*
 * Runs work on the Qt application's own thread, and reaches that thread synchronously through the
 * main thread when called from anywhere else.
 */
#include "app/GuiThread.h"

#include <QCoreApplication>
#include <QThread>

#include "platform/Log.h"
#include "platform/MainThread.h"

namespace qb {

bool isGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool runOnGuiThread(const std::function<void()>& fn) {
    if (isGuiThread()) {
        fn();
        return true;
    }
    bool ran = false;
    runOnMainSync([&] {
        // The main thread need not be the GUI thread; in that case fn does not run and ran stays
        // false.
        if (!isGuiThread())
            return;
        fn();
        ran = true;
    });
    if (!ran)
        writeLog("the user interface is not running: a dialog or sheet was not shown");
    return ran;
}

}  // namespace qb
