#include "clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace app::clock {
namespace {
std::mutex g_mutex;
std::shared_ptr<const std::function<SystemTime()>> g_override;  // guarded by g_mutex
// Whether g_override is set: the real clock is read without taking g_mutex, which every
// log line would otherwise contend for.
std::atomic<bool> g_overridden{false};
}  // namespace

SystemTime now() {
  if (!g_overridden.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::shared_ptr<const std::function<SystemTime()>> override_fn;
  {
    std::lock_guard lock(g_mutex);
    override_fn = g_override;
  }
  // Called outside the lock: a test clock may block, or read the clock itself.
  return override_fn ? (*override_fn)() : std::chrono::system_clock::now();
}

void set_now_for_tests(std::function<SystemTime()> fn) {
  auto next = fn ? std::make_shared<const std::function<SystemTime()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_overridden.store(next != nullptr, std::memory_order_release);
  g_override = std::move(next);
}

double wall_seconds() {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::tm local_tm(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&tt, &out);
  return out;
}

std::string format_local(SystemTime t, const char* fmt) {
  std::tm tm = local_tm(t);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace app::clock
