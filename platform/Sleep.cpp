/*
 * Routes every wait through a replaceable function, falling back to the real thread sleep when
 * none is set.
 */
#include "platform/Sleep.h"

#include <mutex>
#include <thread>

namespace qb {

namespace {
std::mutex gMutex;
SleepFunction gSleep;
}  // namespace

void sleepFor(std::chrono::milliseconds duration) {
    SleepFunction fn;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Copied under the lock and called outside it, so a long wait never holds the mutex
        // against setSleepFunction.
        fn = gSleep;
    }
    if (fn) {
        fn(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void setSleepFunction(SleepFunction fn) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSleep = std::move(fn);
}

}  // namespace qb
