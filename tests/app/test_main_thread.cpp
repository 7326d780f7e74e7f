// The main thread over Qt's event loop: a worker's hop runs on the GUI thread
// and hands back results and exceptions, and a worker is released, never left
// blocked, once the loop has ended.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/QtMainThread.h"
#include "platform/MainThread.h"
#include "tests/app/support/AppTestMain.h"

namespace {

bool waitFor(const std::atomic<bool>& flag) {
    return QTest::qWaitFor([&] { return flag.load(); }, 30000);
}

}  // namespace

class MainThreadTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        main = std::make_shared<qb::QtMainThread>();
        qb::setMainThread(main);
    }
    void cleanup() {
        qb::setMainThread(nullptr);
        main.reset();
    }

    void workerHopsRunOnTheGuiThreadInOrder() {
        QThread* gui = QThread::currentThread();
        std::vector<int> order;
        bool onGui = false, currentThere = false, currentOnWorker = true;
        int answer = 0;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            currentOnWorker = main->isCurrent();
            qb::runOnMainAsync([&] { order.push_back(1); });
            bool ran = qb::runOnMainSync([&] {
                order.push_back(2);
                onGui = QThread::currentThread() == gui;
                currentThere = main->isCurrent();
                answer = 42;
            });
            if (!ran)
                answer = -1;
            finished = true;
        });
        QVERIFY(waitFor(finished));
        worker.join();
        QCOMPARE(answer, 42);
        QVERIFY(onGui);
        QVERIFY(currentThere);
        QVERIFY(!currentOnWorker);
        QCOMPARE(order, (std::vector<int>{1, 2}));
        // On the GUI thread itself a hop is a direct call.
        bool direct = false;
        QVERIFY(qb::runOnMainSync([&] { direct = true; }));
        QVERIFY(direct);
    }

    void exceptionReachesTheWorker() {
        std::string caught;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            try {
                qb::runOnMainSync([] { throw std::runtime_error("from the GUI thread"); });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
            finished = true;
        });
        QVERIFY(waitFor(finished));
        worker.join();
        QCOMPARE(caught, std::string("from the GUI thread"));
    }

    // A hop queued while the GUI thread is busy is dropped when the loop ends:
    // the worker returns false and the task never runs; later hops are refused.
    void stoppedLoopReleasesTheWaitingWorker() {
        std::atomic<bool> posting{false}, finished{false}, ran{false};
        bool result = true;
        std::thread worker([&] {
            posting = true;
            result = main->runSync([&] { ran = true; });
            finished = true;
        });
        while (!posting)
            std::this_thread::yield();
        // No events are processed here: the task waits in the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        main->stop();
        QVERIFY(waitFor(finished));
        worker.join();
        QVERIFY(!result);
        QVERIFY(!ran);
        QVERIFY(!main->runAsync([&] { ran = true; }));
        QTest::qWait(20);
        QVERIFY(!ran);
    }

    // The application's loop ending stops the hops the same way.
    void endOfTheApplicationLoop() {
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
        std::atomic<bool> finished{false}, ran{false};
        bool result = true;
        std::thread worker([&] {
            result = qb::runOnMainSync([&] { ran = true; });
            finished = true;
        });
        QVERIFY(waitFor(finished));
        worker.join();
        QVERIFY(!result);
        QVERIFY(!ran);
    }

  private:
    std::shared_ptr<qb::QtMainThread> main;
};

QB_APP_TEST_MAIN(MainThreadTest)
#include "test_main_thread.moc"
