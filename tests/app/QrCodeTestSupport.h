#pragma once

// Shared pieces of the QR-code tests: the main thread on Qt's event loop, and
// zbarimg reading an image back.
#include <QCoreApplication>
#include <QImage>
#include <QThread>

#include <memory>
#include <string>

#include "platform/MainThread.h"
#include "tests/fixtures/TempDir.h"

namespace qb::test {

// The GUI thread as the layers below see it: tasks queued into Qt's loop.
class QtLoopMainThread : public MainThread {
  public:
    bool isCurrent() const override {
        return QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    bool post(std::function<void()> fn) override {
        return QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                         Qt::QueuedConnection);
    }
};

inline void useQtMainThread() {
    setMainThread(std::make_shared<QtLoopMainThread>());
}

// The text that zbarimg reads from the image, or what went wrong.
inline QString decodeWithZbar(const QImage& image) {
    TempDir dir;
    const std::string file = dir.file("code.png");
    if (!image.save(QString::fromStdString(file), "PNG"))
        return "<image not saved>";
    std::string out;
    // Only what it read: the image library's complaints go elsewhere.
    if (runCommand("{ zbarimg --raw -q " + shellQuote(file) + " 2>/dev/null; }", &out) != 0)
        return "<not decoded>";
    // zbarimg ends what it read with a line feed.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return QString::fromStdString(out);
}

}  // namespace qb::test
