#include "clock.h"

#include <mutex>

namespace app::clock {
namespace {
std::mutex g_mutex;
std::function<SystemTime()> g_override;  // guarded by g_mutex
}  // namespace

SystemTime now() {
  std::lock_guard lock(g_mutex);
  return g_override ? g_override() : std::chrono::system_clock::now();
}

void set_now_for_tests(std::function<SystemTime()> fn) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(fn);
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
