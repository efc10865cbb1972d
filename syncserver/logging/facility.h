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
// asctime is local time in datefmt, formatted once per second and thread (the zone is the
// one localtime_r uses, read once per process).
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
  // handle_error (a report on stderr) and never to the code that logged. A handler may
  // override it to do work that needs no lock (formatting) before taking it.
  virtual void handle(const LogRecord& record);
  virtual void flush() {}
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  // Formats with the handler's formatter (plain message when none is set); takes no lock
  // of the handler's.
  std::string format(const LogRecord& record) const;

 protected:
  virtual void emit(const LogRecord& record) = 0;
  virtual void handle_error(const LogRecord& record, const std::exception& error);
  mutable std::recursive_mutex lock_;  // guards the handler's own state; taken around emit (and flush by subclasses)

 private:
  // The formatter in use, read without a lock (and without touching a shared count, which
  // every line on every thread would contend for). Each formatter ever set is kept in
  // formatters_ (guarded by lock_) for the handler's life, so that a line being formatted
  // never loses its formatter; handlers get one or two in their life.
  std::atomic<const Formatter*> formatter_{nullptr};
  std::vector<std::shared_ptr<const Formatter>> formatters_;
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
  // Handlers and filters as one unchanging set: a change installs a new set, and a record
  // in flight keeps the one it took.
  struct Chain {
    std::vector<std::shared_ptr<Handler>> handlers;
    std::vector<std::shared_ptr<Filter>> filters;
  };
  std::shared_ptr<const Chain> chain() const;
  // Installs change(copy of the current set) as the new set.
  template <class Change>
  void update(Change change);

  std::string name_;
  std::atomic<Level> level_{Level::NOTSET};  // NOTSET passes everything
  mutable std::mutex mutex_;                 // guards chain_ (the pointer, not the set)
  std::shared_ptr<const Chain> chain_ = std::make_shared<const Chain>();
};

// The one logger of that name in the process; created on first use, never destroyed.
Logger& get_logger(const std::string& name);

// Name of the HTTP request logger.
inline constexpr const char* HTTP_LOGGER_NAME = "http";

}  // namespace app::logging
