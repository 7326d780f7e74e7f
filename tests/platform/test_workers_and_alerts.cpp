#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/LoopMainThread.h"
#include "platform/MessageBox.h"
#include "platform/Workers.h"
#include "tests/fixtures/AlertRecorder.h"

using namespace std::chrono_literals;

TEST(Workers, RunEveryTaskOnItsOwnThreadAndWaitForChains) {
    std::atomic<int> ran{0};
    std::atomic<bool> otherThread{true};
    const auto caller = std::this_thread::get_id();
    // A task that throws ends quietly; one that starts another is waited for too.
    ASSERT_TRUE(qb::startWorker([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(qb::startWorker([&] {
        if (std::this_thread::get_id() == caller)
            otherThread = false;
        std::this_thread::sleep_for(20ms);
        qb::startWorker([&] {
            std::this_thread::sleep_for(20ms);
            ++ran;
        });
        qb::waitForWorkers();  // from a worker: returns at once instead of waiting on itself
        ++ran;
    }));
    qb::waitForWorkers();
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(otherThread);
    EXPECT_FALSE(qb::workersStopping());
}

TEST(MessageBox, ShowsOnTheMainThreadAndReturnsWhenClosed) {
    auto loop = std::make_shared<qb::LoopMainThread>();
    qb::setMainThread(loop);
    {
        qb::test::AlertRecorder alerts;
        std::thread worker([&] {
            qb::MessageBox::show("Bad URL!");
            alerts.note("after");
        });
        worker.join();
        loop->runSync([] { qb::MessageBox::showError("Failure", std::string("details")); });
        auto entries = alerts.entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].alert.text, "Bad URL!");
        EXPECT_FALSE(entries[0].alert.isError);
        EXPECT_TRUE(entries[0].onMainThread);
        EXPECT_TRUE(entries[1].alert.isError);
        EXPECT_EQ(entries[1].alert.informative, "details");
        EXPECT_TRUE(entries[1].onMainThread);
        EXPECT_EQ(alerts.events(),
                  (std::vector<std::string>{"alert: Bad URL!", "after", "alert: Failure"}));
    }
    // Once the loop has ended, an alert no longer blocks its caller.
    qb::test::AlertRecorder late;
    loop->stop();
    qb::MessageBox::show("Invalid server!");
    EXPECT_TRUE(late.entries().empty());
    qb::setMainThread(nullptr);
}
