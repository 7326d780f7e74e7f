#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/MainThread.h"

namespace qb {

// A main thread of our own: a loop on a thread that runs queued tasks in order.
// Tests use it where the application has Qt's event loop.
class LoopMainThread : public MainThread {
  public:
    LoopMainThread();
    ~LoopMainThread() override;

    bool isCurrent() const override;
    bool post(std::function<void()> fn) override;
    // Ends the loop after the tasks already queued and joins the thread; later
    // posts are refused.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qb
