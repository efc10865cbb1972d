// A settable wall clock for tests; restores the real clock on destruction.
#pragma once

#include <atomic>
#include <chrono>

#include "clock.h"

namespace testsupport {

class TestClock {
 public:
  explicit TestClock(app::clock::SystemTime start) : ticks_(start.time_since_epoch().count()) {
    app::clock::set_now_for_tests(
        [this] { return app::clock::SystemTime(app::clock::SystemTime::duration(ticks_.load())); });
  }
  ~TestClock() { app::clock::set_now_for_tests({}); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void set(app::clock::SystemTime t) { ticks_ = t.time_since_epoch().count(); }
  app::clock::SystemTime now() const {
    return app::clock::SystemTime(app::clock::SystemTime::duration(ticks_.load()));
  }

 private:
  std::atomic<app::clock::SystemTime::rep> ticks_;
};

// Noon UTC of a day, a fixed instant for tests.
inline app::clock::SystemTime day_noon(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{12};
}

}  // namespace testsupport
