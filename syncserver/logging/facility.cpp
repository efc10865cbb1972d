/*
 * Implements the logging facility. A Logger keeps its handlers and filters in an immutable Chain
 * behind a shared pointer: a change copies the chain under the logger's mutex and installs the
 * copy, while log takes the pointer once and runs filters and handlers with no logger lock held.
 * Each Handler serialises emit with its own recursive lock and turns exceptions from emit into a
 * report on stderr. Formatter expands a fixed set of %(key)s placeholders and caches the
 * local-time text per thread and second. get_logger hands out loggers that are never freed.
 */
#include "facility.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>

namespace app::logging {

// NOTSET, and any value cast in from outside the enumerators, ends with "NOTSET".
std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "DEBUG";
    case Level::INFO:
      return "INFO";
    case Level::WARNING:
      return "WARNING";
    case Level::ERROR:
      return "ERROR";
    case Level::NOTSET:
      break;
  }
  return "NOTSET";
}

Formatter::Formatter(std::string fmt, std::string datefmt) : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {}

namespace {

// The local time of a record in datefmt. A thread keeps the text of the last second it
// formatted: most lines fall in the second before them, and localtime_r takes a lock of
// the C library's on every call.
const std::string& asctime_of(clock::SystemTime created, const std::string& datefmt) {
  struct Last {
    std::time_t second = 0;
    std::string datefmt;
    std::string text;
    // set marks the first call, because second 0 is itself a valid time.
    bool set = false;
  };
  thread_local Last last;
  const std::time_t second = std::chrono::system_clock::to_time_t(created);
  // The cache is also keyed on datefmt, because formatters with different date formats share each
  // thread's single entry; alternating between them reformats every time.
  if (!last.set || last.second != second || last.datefmt != datefmt) {
    last.text = clock::format_local(created, datefmt.c_str());
    last.second = second;
    last.datefmt = datefmt;
    last.set = true;
  }
  return last.text;
}

}  // namespace

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(fmt_.size() + record.message.size() + 32);
  // Example: "[%(asctime)s] %(levelname)s: %(message)s" copies "[", puts the time in place of the
  // key up to ")s", copies "] " and so on. A "%(" with no later ")s" is copied one character at a
  // time.
  for (size_t i = 0; i < fmt_.size();) {
    if (fmt_.compare(i, 2, "%(") == 0) {
      size_t close = fmt_.find(")s", i + 2);
      if (close != std::string::npos) {
        // The key is the text up to the first ")s", so no key can contain ")s".
        std::string_view key(fmt_.data() + i + 2, close - i - 2);
        if (key == "asctime") {
          out += asctime_of(record.created, datefmt_);
        } else if (key == "levelname") {
          out += level_name(record.level);
        } else if (key == "name") {
          out += record.name;
        } else if (key == "message") {
          out += record.message;
        } else {
          // An unknown key is kept as written; for example "%(lineno)s" stays in the output.
          out.append(fmt_, i, close + 2 - i);
        }
        i = close + 2;
        continue;
      }
    }
    out += fmt_[i++];
  }
  return out;
}

void Handler::handle(const LogRecord& record) {
  // The level test comes before the lock, so dropped records cost no locking; level_ is atomic.
  if (record.level < level_) return;
  std::lock_guard lock(lock_);
  try {
    emit(record);
  } catch (const std::exception& e) {
    handle_error(record, e);
  } catch (...) {
    // Exceptions of any other type are reported too, so nothing thrown by emit escapes handle.
    handle_error(record, std::runtime_error("unknown error while emitting a record"));
  }
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(lock_);
  // A null formatter makes format return the bare message. The caller's shared pointer keeps the
  // new formatter alive until it is stored, and one set twice is stored only once.
  formatter_.store(formatter.get(), std::memory_order_release);
  if (formatter && std::find(formatters_.begin(), formatters_.end(), formatter) == formatters_.end())
    formatters_.push_back(std::move(formatter));
}

std::string Handler::format(const LogRecord& record) const {
  // The acquire load pairs with the release store in set_formatter, so the formatter is seen fully
  // built.
  const Formatter* formatter = formatter_.load(std::memory_order_acquire);
  return formatter ? formatter->format(record) : record.message;
}

void Handler::handle_error(const LogRecord& record, const std::exception& error) {
  // Writes straight to stderr rather than through a logger, so a failing handler cannot recurse
  // into logging.
  std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\nLogger: %s\n", error.what(),
               record.message.c_str(), record.name.c_str());
}

std::shared_ptr<const Logger::Chain> Logger::chain() const {
  std::lock_guard lock(mutex_);
  return chain_;
}

template <class Change>
void Logger::update(Change change) {
  std::lock_guard lock(mutex_);
  // The current set is copied, changed and then installed, so a log call that still holds the old
  // pointer keeps a consistent set.
  auto next = std::make_shared<Chain>(*chain_);
  change(*next);
  chain_ = std::move(next);
}

// level_ is atomic, so the level changes without mutex_ and log reads it without locking.
void Logger::set_level(Level level) { level_ = level; }

Level Logger::level() const { return level_; }

bool Logger::is_enabled_for(Level level) const { return level >= this->level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  update([&](Chain& c) {
    if (std::find(c.handlers.begin(), c.handlers.end(), handler) == c.handlers.end())
      c.handlers.push_back(std::move(handler));
  });
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  update([&](Chain& c) { std::erase(c.handlers, handler); });
}

void Logger::clear_handlers() {
  update([](Chain& c) { c.handlers.clear(); });
}

// Returns a copy, so callers may iterate it while handlers are added or removed.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const { return chain()->handlers; }

bool Logger::has_handlers() const { return !chain()->handlers.empty(); }

void Logger::add_filter(std::shared_ptr<Filter> filter) {
  update([&](Chain& c) { c.filters.push_back(std::move(filter)); });
}

void Logger::clear_filters() {
  update([](Chain& c) { c.filters.clear(); });
}

void Logger::log(Level level, std::string message) {
  // Checked before the chain is taken, so a dropped level costs one atomic load.
  if (level < level_) return;
  const std::shared_ptr<const Chain> chain = this->chain();
  // No record is built when no handler would receive it.
  if (chain->handlers.empty()) return;
  LogRecord record{name_, level, clock::now(), std::move(message)};
  try {
    // A filter returning false, or throwing, drops the record for every handler.
    for (const auto& f : chain->filters)
      if (!f->filter(record)) return;
  } catch (...) {
    return;  // a failing filter must not reach the code that logged
  }
  // Each handler applies its own level inside handle, and no handler's exception reaches this
  // loop.
  for (const auto& h : chain->handlers) h->handle(record);
}

Logger& get_logger(const std::string& name) {
  static std::mutex mutex;
  // Loggers live for the whole process, so references stay valid on every thread.
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>();
  std::lock_guard lock(mutex);
  // operator[] inserts an empty slot for a new name, and the slot is then filled under the same
  // lock, so two threads asking for one name get the same logger.
  auto& slot = (*loggers)[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

}  // namespace app::logging
