// The logging facility: named loggers with levels and filters, handlers that each own a
// lock and a formatter. Loggers do not propagate to a root logger.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../clock.h"

namespace app::logging {

enum class Level { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

struct LogRecord {
  std::string name;  // logger name
  Level level = Level::INFO;
  clock::SystemTime created;
  std::string message;
};

// Formats "%(asctime)s", "%(levelname)s", "%(name)s" and "%(message)s" of a template;
// asctime is local time in datefmt.
class Formatter {
 public:
  explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "%Y-%m-%d %H:%M:%S");
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const;

 private:
  std::string fmt_;
  std::string datefmt_;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // false drops the record.
  virtual bool filter(const LogRecord& record) const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Takes the handler's lock and calls emit; an exception from emit goes to
  // handle_error (a report on stderr) and never to the code that logged.
  void handle(const LogRecord& record);
  virtual void flush() {}
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  // Formats with the handler's formatter (plain message when none is set).
  std::string format(const LogRecord& record) const;

 protected:
  virtual void emit(const LogRecord& record) = 0;
  virtual void handle_error(const LogRecord& record, const std::exception& error);
  mutable std::recursive_mutex lock_;  // guards the handler's own state; taken around emit (and flush by subclasses)

 private:
  std::shared_ptr<const Formatter> formatter_;
  std::atomic<Level> level_{Level::NOTSET};
};

// Discards every record.
class NullHandler : public Handler {
 protected:
  void emit(const LogRecord&) override {}
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void set_level(Level level);
  Level level() const;
  bool is_enabled_for(Level level) const;
  void add_handler(std::shared_ptr<Handler> handler);   // a handler already attached is not added twice
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  bool has_handlers() const;
  void add_filter(std::shared_ptr<Filter> filter);
  void clear_filters();

  // Builds a record and hands it to each handler whose level passes, unless the
  // logger's level or one of its filters drops it. No lock is held while handlers run.
  void log(Level level, std::string message);
  void debug(std::string message) { log(Level::DEBUG, std::move(message)); }
  void info(std::string message) { log(Level::INFO, std::move(message)); }
  void warning(std::string message) { log(Level::WARNING, std::move(message)); }
  void error(std::string message) { log(Level::ERROR, std::move(message)); }

 private:
  std::string name_;
  mutable std::mutex mutex_;  // guards level_, handlers_, filters_
  Level level_ = Level::NOTSET;  // NOTSET passes everything
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::vector<std::shared_ptr<Filter>> filters_;
};

// The one logger of that name in the process; created on first use, never destroyed.
Logger& get_logger(const std::string& name);

// Name of the HTTP request logger.
inline constexpr const char* HTTP_LOGGER_NAME = "http";

}  // namespace app::logging
