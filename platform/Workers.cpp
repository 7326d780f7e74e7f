/*
 * Keeps every task thread in one shared pool. startWorker registers each thread under the pool's
 * mutex, and a thread whose task has ended moves its own std::thread from running to finished,
 * since no thread can join itself. The next start or wait takes the finished threads and joins
 * them outside the lock. stopWorkers raises the stopping flag, then waits until running is empty.
 */
#include "platform/Workers.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace qb {

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    // Keyed by thread id so that an ending thread can find its own entry.
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;  // ended, not yet joined
    std::atomic<bool> stopping{false};
};

Pool& pool() {
    // Never destroyed: a worker may still be on its way out while the
    // process's static objects go.
    static Pool* p = new Pool;
    return *p;
}

void joinAll(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable())
            t.join();
    }
    threads.clear();
}

// Set on each worker thread, so waitForWorkers can tell that it was called from inside a task.
thread_local bool tInWorker = false;

void runTask(const std::function<void()>& task) {
    tInWorker = true;
    try {
        task();
    } catch (const std::exception& e) {
        writeLog("worker task failed: %s", e.what());
    } catch (...) {
        writeLog("worker task failed");
    }
}

}  // namespace

bool startWorker(std::function<void()> task) {
    Pool& p = pool();
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.stopping)
            return false;
        // Taken out now and joined after the lock is released, so a slow join holds up no other
        // start or exit.
        done.swap(p.finished);
        try {
            // The lock is held until the thread is registered, so its own
            // exit below always finds it.
            std::thread t([&p, task = std::move(task)] {
                runTask(task);
                std::lock_guard<std::mutex> lock(p.mutex);
                auto it = p.running.find(std::this_thread::get_id());
                if (it != p.running.end()) {
                    p.finished.push_back(std::move(it->second));
                    p.running.erase(it);
                }
                p.cv.notify_all();
            });
            auto id = t.get_id();
            p.running.emplace(id, std::move(t));
        } catch (const std::system_error& e) {
            writeLog("cannot start a worker thread: %s", e.what());
            // Gives back the ended threads taken above, so they are still joined later.
            p.finished.swap(done);
            return false;
        }
    }
    joinAll(done);
    return true;
}

bool workersStopping() {
    return pool().stopping.load();
}

void waitForWorkers() {
    // A worker would wait for itself.
    if (tInWorker)
        return;
    Pool& p = pool();
    std::vector<std::thread> done;
    std::unique_lock<std::mutex> lock(p.mutex);
    p.cv.wait(lock, [&] { return p.running.empty(); });
    done.swap(p.finished);
    lock.unlock();
    joinAll(done);
}

void stopWorkers() {
    // Raised before the wait, so startWorker refuses from then on while running drains.
    pool().stopping = true;
    waitForWorkers();
}

}  // namespace qb
