/*
 * Provides the process-wide main-thread handle and the blocking runSync built on post. The handle
 * sits in a function-local static, and gMutex guards every read and write of it. runSync queues a
 * task that holds a shared ticket, then waits on the SyncState until that ticket is destroyed. It
 * returns whether fn ran, and any exception fn threw is rethrown to the caller.
 */
#include "platform/MainThread.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace qb {

namespace {

struct SyncState {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
};

// Marks the call finished when the queued task is destroyed, whether it ran or
// was dropped by a loop that stopped.
struct SyncTicket {
    std::shared_ptr<SyncState> state;
    explicit SyncTicket(std::shared_ptr<SyncState> s) : state(std::move(s)) {}
    SyncTicket(const SyncTicket&) = delete;
    SyncTicket& operator=(const SyncTicket&) = delete;
    ~SyncTicket() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->cv.notify_all();
    }
};

std::mutex gMutex;
std::shared_ptr<MainThread>& current() {
    static std::shared_ptr<MainThread> thread;
    return thread;
}

}  // namespace

bool MainThread::runSync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return true;
    }
    auto state = std::make_shared<SyncState>();
    auto ticket = std::make_shared<SyncTicket>(state);
    // fn is captured by reference; this holds because the caller waits below until every copy of
    // the task, and so the ticket, is gone.
    bool queued = post([ticket, &fn]() {
        try {
            fn();
        } catch (...) {
            ticket->state->error = std::current_exception();
        }
        ticket->state->ran = true;
    });
    // After this, only the queued task owns the ticket, so finished is set once that task is
    // destroyed, whether it ran or the loop dropped it.
    ticket.reset();
    if (!queued)
        return false;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait(lock, [&] { return state->finished; });
    if (state->error)
        std::rethrow_exception(state->error);
    // False when the task was destroyed without running.
    return state->ran;
}

std::shared_ptr<MainThread> mainThread() {
    std::lock_guard<std::mutex> lock(gMutex);
    return current();
}

void setMainThread(std::shared_ptr<MainThread> thread) {
    std::lock_guard<std::mutex> lock(gMutex);
    current() = std::move(thread);
}

bool runOnMainSync(const std::function<void()>& fn) {
    auto thread = mainThread();
    // With no main thread set, fn runs on the caller's thread.
    if (!thread) {
        fn();
        return true;
    }
    return thread->runSync(fn);
}

bool runOnMainAsync(std::function<void()> fn) {
    auto thread = mainThread();
    if (!thread) {
        fn();
        return true;
    }
    return thread->runAsync(std::move(fn));
}

}  // namespace qb
