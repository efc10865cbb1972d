/*
 * Probes app::logging::memory_handler. log_mark takes the id of the newest entry, and logged and
 * logged_containing scan the entries after a mark, by line ending or by substring.
 */
#include "support/log_probes.h"

#include "logging/memory_log.h"

namespace testsupport {

std::int64_t log_mark() {
  auto logs = app::logging::memory_handler->get_logs_since(0);
  return logs.empty() ? 0 : logs.back().id;
}

bool logged(std::int64_t mark, const std::string& level, const std::string& text) {
  // A line matches only if it ends with the tail. Level "WARNING" and text "x" need a line ending
  // in "] WARNING [app]: x".
  const std::string tail = "] " + level + " [app]: " + text;
  for (const auto& e : app::logging::memory_handler->get_logs_since(mark))
    if (e.msg.size() >= tail.size() && e.msg.compare(e.msg.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  return false;
}

bool logged_containing(std::int64_t mark, const std::string& part) {
  for (const auto& e : app::logging::memory_handler->get_logs_since(mark))
    if (e.msg.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
