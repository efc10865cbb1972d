// The check log "db_checks.log" in the instance folder: written by the start-up check and
// by recovery without a logger; starts a new file every 24 hours and keeps 300 old ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>

#include "facility.h"

namespace app::logging {

extern std::filesystem::path CHECK_LOG_PATH;

// The logger "db_checks", level INFO.
Logger& check_logger();

// Appends lines to a file, rotating it 24 hours after the current period began (the
// last modification of a file carried over, else the handler's creation), not at midnight.
// The old file becomes "<name>.<%Y-%m-%d of the period start>"; at most backup_count kept.
class TimedRotatingFileHandler : public Handler {
 public:
  // Opens (and so creates) the file for appending at once; throws when it cannot.
  TimedRotatingFileHandler(std::filesystem::path path, int backup_count = 300,
                           double interval_seconds = 86400.0);
  ~TimedRotatingFileHandler() override;
  void flush() override;
  double rollover_at() const { return rollover_at_; }

 protected:
  void emit(const LogRecord& record) override;

 private:
  void do_rollover(double now_seconds);
  std::filesystem::path path_;
  int backup_count_;
  double interval_;
  double rollover_at_;  // wall-clock seconds; guarded by lock_
  std::ofstream out_;   // guarded by lock_
};

// Sets up the check log once per process (load_module): level INFO and, when the logger
// has no handler yet, the rotating file handler, or a NullHandler when that fails.
// reset=true drops existing handlers first (tests reloading the module).
void setup_check_log(const std::filesystem::path& instance_dir, bool reset = false);

// Flushes every handler of the check logger; a failing flush is ignored.
void _flush_check_logger();

}  // namespace app::logging
