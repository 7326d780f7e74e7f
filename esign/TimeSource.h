#pragma once

#include <ctime>

namespace esign {

// Where validity checks take the current time from. Null, the default, is the
// system clock; tests set a fixed one to check the boundaries.
using TimeSource = time_t (*)();
void setTimeSource(TimeSource source);

// Writes the time of a set source into now; false when the system clock is in use.
bool currentTime(time_t& now);

}  // namespace esign
