// Wall-clock and local-time readings, behind one seam so that tests can set the date,
// expire a lease or rotate a log without sleeping.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace app::clock {

using SystemTime = std::chrono::system_clock::time_point;

// The current wall-clock time (or the test clock when one is set).
SystemTime now();

// Replaces the clock for tests; an empty function restores the real clock.
void set_now_for_tests(std::function<SystemTime()> fn);

// now() as seconds since the Unix epoch, with fractions.
double wall_seconds();

// Local broken-down time of a time point (localtime_r).
std::tm local_tm(SystemTime t);

// strftime of the local time of t, e.g. format_local(t, "%Y-%m-%d %H:%M:%S").
std::string format_local(SystemTime t, const char* fmt);

}  // namespace app::clock
