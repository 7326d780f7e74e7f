#pragma once

#include <memory>

#include "platform/MainThread.h"

class QThread;

namespace qb {

// The main thread over Qt's event loop: tasks are queued calls on an object
// of the GUI thread. When the loop ends (the application is about to quit) or
// this object goes, the tasks still queued are dropped, which releases any
// worker waiting for one, and later posts are refused.
class QtMainThread : public MainThread {
  public:
    // On the GUI thread, once the QApplication exists.
    QtMainThread();
    ~QtMainThread() override;
    QtMainThread(const QtMainThread&) = delete;
    QtMainThread& operator=(const QtMainThread&) = delete;

    bool isCurrent() const override;
    bool post(std::function<void()> fn) override;

    // Drops the queued tasks and refuses later ones; on the GUI thread.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
    QThread* guiThread_;
};

}  // namespace qb
