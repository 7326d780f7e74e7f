#pragma once

#include <chrono>
#include <functional>

namespace qb {

// Every wait of the system goes through here, so tests can shorten the waits
// between polls without changing what is done between them.
void sleepFor(std::chrono::milliseconds duration);

using SleepFunction = std::function<void(std::chrono::milliseconds)>;
// Replaces the sleep; an empty function restores the real one.
void setSleepFunction(SleepFunction fn);

}  // namespace qb
