#pragma once

#include <functional>
#include <memory>

namespace qb {

// The application's main thread, where windows, dialogs and alerts live. The
// application supplies the real one; tests use LoopMainThread.
class MainThread {
  public:
    virtual ~MainThread() = default;

    virtual bool isCurrent() const = 0;
    // Queues fn to run on the main thread. False when the loop no longer runs;
    // then fn is dropped without running.
    virtual bool post(std::function<void()> fn) = 0;

    // Runs fn on the main thread and waits for it; a direct call when already
    // there. False when the loop ended before fn could run, so a worker is never
    // left blocked on a loop that has gone. An exception thrown by fn reaches
    // the caller.
    bool runSync(const std::function<void()>& fn);
    // Queues fn and returns at once; a direct call is never made, so the caller
    // may hold locks that fn takes.
    bool runAsync(std::function<void()> fn) { return post(std::move(fn)); }
};

// The process's main thread. Until set, none: runSync and runAsync then run fn
// directly on the caller's thread.
std::shared_ptr<MainThread> mainThread();
void setMainThread(std::shared_ptr<MainThread> thread);

// Conveniences over mainThread().
bool runOnMainSync(const std::function<void()>& fn);
bool runOnMainAsync(std::function<void()> fn);

}  // namespace qb
