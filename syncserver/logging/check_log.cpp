/*
 * Implements the check log: the "db_checks" logger, a file handler that rotates by elapsed time,
 * and the set-up and flush entry points. check_logger alone attaches no handler, so
 * setup_check_log must run before records reach the file. Each record enters emit under the
 * handler's lock. emit first rotates once the wall clock passes rollover_at_, renaming the file to
 * a dated name and pruning the oldest dated backups. Rotation and write failures become
 * exceptions, which the facility reports on stderr instead of passing them to the code that
 * logged.
 */
#include "check_log.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::logging {

// Assigned by setup_check_log; empty until then.
std::filesystem::path CHECK_LOG_PATH;

namespace fs = std::filesystem;

namespace {

// Converts between time points and the double seconds that rollover_at_ and clock::wall_seconds
// use; from_seconds truncates to the clock's tick.
double to_seconds(clock::SystemTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

clock::SystemTime from_seconds(double s) {
  return clock::SystemTime(
      std::chrono::duration_cast<clock::SystemTime::duration>(std::chrono::duration<double>(s)));
}

// Dated backups of `base`: "<base>.YYYY-MM-DD", optionally followed by ".word".
bool is_backup_name(const std::string& name, const std::string& base) {
  // The optional \w+ allows one extra word after the date. Names with more parts are not counted
  // as backups and are never pruned.
  static const std::regex suffix(R"(\d{4}-\d{2}-\d{2}(\.\w+)?)");
  // Requires the base name, a dot and at least one more character, so the live file itself never
  // matches.
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return false;
  return std::regex_match(name.begin() + static_cast<std::ptrdiff_t>(base.size() + 1), name.end(), suffix);
}

}  // namespace

Logger& check_logger() {
  // The lambda runs once, so the level is INFO from first use even if setup_check_log never runs.
  static Logger& logger = []() -> Logger& {
    Logger& l = get_logger("db_checks");
    l.set_level(Level::INFO);
    return l;
  }();
  return logger;
}

TimedRotatingFileHandler::TimedRotatingFileHandler(fs::path path, int backup_count, double interval_seconds)
    : path_(std::move(path)), backup_count_(backup_count), interval_(interval_seconds) {
  // A file carried over from an earlier run ends its period 24 hours after its last write.
  std::error_code ec;
  double start = clock::wall_seconds();
  // When the file is missing or its time cannot be read, the period starts now. Example: a file
  // last written 10 hours ago rotates 14 hours from now; one older than 24 hours rotates on the
  // first record.
  if (fs::exists(path_, ec)) {
    auto mtime = fs::last_write_time(path_, ec);
    if (!ec) start = to_seconds(std::chrono::file_clock::to_sys(mtime));
  }
  rollover_at_ = start + interval_;
  // Text mode: the platform's own line end. Opening creates the file at once.
  out_.open(path_, std::ios::out | std::ios::app);
  // Throwing here makes setup_check_log fall back to a NullHandler.
  if (!out_) throw std::runtime_error("cannot open log file " + path_.string());
}

TimedRotatingFileHandler::~TimedRotatingFileHandler() {
  std::lock_guard lock(lock_);
  out_.close();
}

void TimedRotatingFileHandler::flush() {
  std::lock_guard lock(lock_);
  if (out_.is_open()) out_.flush();
}

void TimedRotatingFileHandler::emit(const LogRecord& record) {
  // The facility holds lock_ here.
  const double now = clock::wall_seconds();
  if (now >= rollover_at_) {
    try {
      do_rollover(now);
    } catch (const std::exception& e) {
      // The record still goes to whichever file is open now.
      handle_error(record, e);
    }
  }
  // Reopens a stream that a failed write or a failed rotation left closed; clear drops the failure
  // flags first.
  if (!out_.is_open()) {
    out_.clear();
    out_.open(path_, std::ios::out | std::ios::app);
  }
  std::string line = format(record);
  line += '\n';
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushing every line keeps the file current and makes a write failure show on this very record.
  out_.flush();
  if (!out_) {
    out_.close();  // reopened on the next record
    throw std::runtime_error("cannot write log file " + path_.string());
  }
}

void TimedRotatingFileHandler::do_rollover(double now_seconds) {
  out_.close();
  // The name uses the period's start (rollover_at_ minus interval), not the time of rotation. If
  // several periods passed without a record, only the first period's date appears.
  const fs::path target =
      path_.string() + "." + clock::format_local(from_seconds(rollover_at_ - interval_), "%Y-%m-%d");
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    // Any earlier file with the target name is replaced, and its content is lost.
    fs::remove(target, ec);
    fs::rename(path_, target, ec);
    if (ec) {
      // Keep logging into the old file; the next record tries the rotation again.
      out_.clear();
      out_.open(path_, std::ios::out | std::ios::app);
      throw std::runtime_error("cannot rotate " + path_.string() + " to " + target.string() + ": " +
                               ec.message());
    }
  }

  std::string failures;
  // A backup_count_ of 0 or less keeps every backup.
  if (backup_count_ > 0) {
    const std::string base = path_.filename().string();
    std::vector<fs::path> backups;
    // A directory that cannot be listed leaves only the names gathered so far, and pruning works
    // on those.
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (is_backup_name(it->path().filename().string(), base)) backups.push_back(it->path());
    if (backups.size() > static_cast<std::size_t>(backup_count_)) {
      // The names differ only from the date on, so the lexical sort puts the oldest first.
      // Example: with 302 backups and a count of 300, the first two in that order are deleted.
      std::sort(backups.begin(), backups.end());
      const std::size_t excess = backups.size() - static_cast<std::size_t>(backup_count_);
      for (std::size_t i = 0; i < excess; ++i) {
        std::error_code rm_ec;
        fs::remove(backups[i], rm_ec);
        // Failures are collected so that every excess backup is tried before a single exception
        // reports them all.
        if (rm_ec) failures += " cannot delete " + backups[i].string() + ": " + rm_ec.message() + ";";
      }
    }
  }

  out_.clear();
  out_.open(path_, std::ios::out | std::ios::app);
  // The next period runs from the moment of rotation, not from the old boundary, so the boundary
  // moves with the arrival of records.
  rollover_at_ = now_seconds + interval_;
  // Thrown only after the new file is open; emit catches it and still writes the record.
  if (!failures.empty()) throw std::runtime_error("log rotation:" + failures);
}

void setup_check_log(const fs::path& instance_dir, bool reset) {
  CHECK_LOG_PATH = instance_dir / "db_checks.log";
  Logger& logger = check_logger();
  logger.set_level(Level::INFO);
  // With reset, the handler check below finds none, so a fresh file handler is attached.
  if (reset) logger.clear_handlers();
  // Repeated calls find the handler already attached and do not add a second file handler.
  if (logger.has_handlers()) return;
  try {
    // Keeps 300 backups, with the default 24-hour interval.
    auto handler = std::make_shared<TimedRotatingFileHandler>(CHECK_LOG_PATH, 300);
    handler->set_formatter(
        std::make_shared<Formatter>("[%(asctime)s] %(levelname)s: %(message)s", "%Y-%m-%d %H:%M:%S"));
    logger.add_handler(std::move(handler));
  } catch (const std::exception&) {
    // The system runs on without a check log.
    logger.add_handler(std::make_shared<NullHandler>());
  }
}

void _flush_check_logger() {
  for (const auto& handler : check_logger().handlers()) {
    try {
      handler->flush();
    } catch (...) {
      // one failing handler must not keep the others from flushing
    }
  }
}

}  // namespace app::logging
