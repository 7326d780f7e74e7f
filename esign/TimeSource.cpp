/*
 * Keeps one process-wide clock override in an atomic pointer. setTimeSource stores the pointer,
 * and currentTime calls it or reports false when none is set.
 */
#include "esign/TimeSource.h"

#include <atomic>

namespace esign {

namespace {
std::atomic<TimeSource> timeSource{nullptr};
}  // namespace

void setTimeSource(TimeSource source) {
    timeSource.store(source);
}

bool currentTime(time_t& now) {
    TimeSource source = timeSource.load();
    if (!source)
        return false;
    now = source();
    return true;
}

}  // namespace esign
