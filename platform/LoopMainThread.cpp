/*
 * Runs posted tasks one at a time, in order, on a thread of its own that the constructor starts;
 * post, stop and the loop share the queue and the stopping flag under one mutex, and the condition
 * variable wakes the loop.
 */
#include "platform/LoopMainThread.h"

#include "platform/Log.h"

namespace qb {

// thread_ is declared last, so the mutex, queue and flag already exist when run starts on the new
// thread.
LoopMainThread::LoopMainThread() : thread_([this] { run(); }) {}

LoopMainThread::~LoopMainThread() {
    stop();
}

bool LoopMainThread::isCurrent() const {
    return std::this_thread::get_id() == thread_.get_id();
}

bool LoopMainThread::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
}

void LoopMainThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cv_.notify_one();
    }
    // A thread cannot join itself: stop called from a task skips the join, and the loop ends once
    // the queue is empty.
    if (thread_.joinable() && !isCurrent())
        thread_.join();
}

void LoopMainThread::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // Reached only when stopping with nothing queued, so tasks queued before stop still
            // run.
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // A throwing task is logged and the loop goes on to the next one.
        try {
            task();
        } catch (const std::exception& e) {
            writeLog("main thread task failed: %s", e.what());
        } catch (...) {
            writeLog("main thread task failed");
        }
    }
}

}  // namespace qb
