#include "facility.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace app::logging {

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

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(fmt_.size() + record.message.size() + 32);
  for (size_t i = 0; i < fmt_.size();) {
    if (fmt_.compare(i, 2, "%(") == 0) {
      size_t close = fmt_.find(")s", i + 2);
      if (close != std::string::npos) {
        std::string_view key(fmt_.data() + i + 2, close - i - 2);
        if (key == "asctime") {
          out += clock::format_local(record.created, datefmt_.c_str());
        } else if (key == "levelname") {
          out += level_name(record.level);
        } else if (key == "name") {
          out += record.name;
        } else if (key == "message") {
          out += record.message;
        } else {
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
  if (record.level < level_) return;
  std::lock_guard lock(lock_);
  try {
    emit(record);
  } catch (const std::exception& e) {
    handle_error(record, e);
  } catch (...) {
    handle_error(record, std::runtime_error("unknown error while emitting a record"));
  }
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(lock_);
  formatter_ = std::move(formatter);
}

std::string Handler::format(const LogRecord& record) const {
  std::shared_ptr<const Formatter> formatter;
  {
    std::lock_guard lock(lock_);
    formatter = formatter_;
  }
  return formatter ? formatter->format(record) : record.message;
}

void Handler::handle_error(const LogRecord& record, const std::exception& error) {
  std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\nLogger: %s\n", error.what(),
               record.message.c_str(), record.name.c_str());
}

void Logger::set_level(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

bool Logger::is_enabled_for(Level level) const { return level >= this->level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_)
    if (h == handler) return;
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

bool Logger::has_handlers() const {
  std::lock_guard lock(mutex_);
  return !handlers_.empty();
}

void Logger::add_filter(std::shared_ptr<Filter> filter) {
  std::lock_guard lock(mutex_);
  filters_.push_back(std::move(filter));
}

void Logger::clear_filters() {
  std::lock_guard lock(mutex_);
  filters_.clear();
}

void Logger::log(Level level, std::string message) {
  std::vector<std::shared_ptr<Handler>> handlers;
  std::vector<std::shared_ptr<Filter>> filters;
  {
    std::lock_guard lock(mutex_);
    if (level < level_ || handlers_.empty()) return;
    handlers = handlers_;
    filters = filters_;
  }
  LogRecord record{name_, level, clock::now(), std::move(message)};
  try {
    for (const auto& f : filters)
      if (!f->filter(record)) return;
  } catch (...) {
    return;  // a failing filter must not reach the code that logged
  }
  for (const auto& h : handlers) h->handle(record);
}

Logger& get_logger(const std::string& name) {
  static std::mutex mutex;
  // Loggers live for the whole process, so references stay valid on every thread.
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>();
  std::lock_guard lock(mutex);
  auto& slot = (*loggers)[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

}  // namespace app::logging
