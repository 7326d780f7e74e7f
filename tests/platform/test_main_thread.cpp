/*
 * Exercises LoopMainThread: runSync hands a task to the loop's thread and waits for it, runAsync
 * only queues it, and both report whether the task was taken. After stop(), both refuse new tasks.
 * The Sleep test checks that sleepFor goes through an injected function until an empty one is set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/LoopMainThread.h"
#include "platform/Sleep.h"

using namespace std::chrono_literals;

TEST(LoopMainThread, SyncHopRunsOnTheLoopAndWaits) {
    qb::LoopMainThread loop;
    std::thread::id ranOn;
    bool done = false;
    std::thread worker([&] {
        EXPECT_TRUE(loop.runSync([&] {
            ranOn = std::this_thread::get_id();
            EXPECT_TRUE(loop.isCurrent());
            // A hop from the main thread itself is a direct call, not a deadlock.
            EXPECT_TRUE(loop.runSync([&] { done = true; }));
        }));
    });
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(LoopMainThread, AsyncTasksRunInOrder) {
    qb::LoopMainThread loop;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i)
        loop.runAsync([&order, i] { order.push_back(i); });
    // This empty task waits behind all fifty queued ones, so once it returns, every one has run
    // and order can be read without a race.
    loop.runSync([] {});
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(LoopMainThread, ExceptionReachesTheCaller) {
    qb::LoopMainThread loop;
    EXPECT_THROW(loop.runSync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The thrown exception is carried to the caller without ending the loop's thread, which still
    // runs the next task.
    bool ran = false;
    EXPECT_TRUE(loop.runSync([&] { ran = true; })) << "the loop survives";
    EXPECT_TRUE(ran);
}

TEST(LoopMainThread, StoppedLoopReleasesWaitingWorkers) {
    // Counts the tasks queued, so the test knows the worker's task is in.
    struct CountingLoop : qb::LoopMainThread {
        bool post(std::function<void()> fn) override {
            const bool queued = LoopMainThread::post(std::move(fn));
            ++posted;
            return queued;
        }
        std::atomic<int> posted{0};
    } loop;
    std::atomic<bool> release{false};
    // Keeps the loop busy, so the worker's runSync task is still waiting in the queue when stop()
    // is called.
    loop.runAsync([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    bool queuedResult = true;
    std::thread worker([&] { queuedResult = loop.runSync([] {}); });
    // Two posts mean the blocking task and the worker's task are both queued, since posted is
    // counted only after the base post returns.
    while (loop.posted < 2)
        std::this_thread::sleep_for(1ms);
    release = true;
    loop.stop();
    worker.join();
    // The worker's task was queued before stop(): the loop drains it.
    EXPECT_TRUE(queuedResult);
    EXPECT_FALSE(loop.runSync([] { FAIL() << "must not run after stop"; }));
    EXPECT_FALSE(loop.runAsync([] {}));
}

TEST(Sleep, InjectedSleepSeesTheRequestedDuration) {
    std::vector<std::chrono::milliseconds> seen;
    qb::setSleepFunction([&](std::chrono::milliseconds d) { seen.push_back(d); });
    qb::sleepFor(1000ms);
    qb::sleepFor(2000ms);
    // An empty function brings back real sleeping, which the 5 ms check below measures.
    qb::setSleepFunction({});
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
    auto start = std::chrono::steady_clock::now();
    qb::sleepFor(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}
