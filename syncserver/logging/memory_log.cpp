/*
 * Keeps the most recent formatted log lines in a bounded, numbered ring that pollers read a piece
 * at a time, and provides the text helpers for logging payloads and id lists. Each record goes
 * through line_of for formatting and cutting, and then through store, which numbers and keeps it
 * under lock_. get_logs_since reads under the same lock. payload_json builds one-line text by
 * walking the JSON value recursively.
 */
#include "memory_log.h"

#include <cmath>
#include <stdexcept>

#include "../config.h"
#include "../text.h"

namespace app::logging {

std::shared_ptr<MemoryLogHandler> memory_handler;

MemoryLogHandler::MemoryLogHandler(std::size_t capacity) : capacity_(capacity) {}

namespace {

std::string line_of(const MemoryLogHandler& handler, const LogRecord& record) {
  std::string msg = handler.format(record);
  // A line is cut only when it is over the limit, so a line of up to 8192 bytes is kept whole.
  if (msg.size() > MemoryLogHandler::kMaxEntryBytes) msg = text::cap_for_log(msg, MemoryLogHandler::kMaxEntryBytes);
  return msg;
}

}  // namespace

void MemoryLogHandler::handle(const LogRecord& record) {
  // Records below the handler's level are not numbered and use up no id.
  if (record.level < level()) return;
  std::optional<std::string> msg;
  std::optional<std::runtime_error> failure;
  try {
    msg = line_of(*this, record);
  } catch (const std::exception& e) {
    failure.emplace(e.what());
  } catch (...) {
    failure.emplace("unknown error while emitting a record");
  }
  {
    std::lock_guard lock(lock_);
    // store runs even when formatting failed and msg is empty, so the failed record still uses up
    // its id.
    store(std::move(msg));
  }
  // The error is reported only after lock_ is released, so handle_error never runs under the lock.
  if (failure) handle_error(record, *failure);
}

void MemoryLogHandler::emit(const LogRecord& record) {
  // Reached through Handler::handle only, with lock_ held; numbered as in handle().
  std::optional<std::string> msg;
  try {
    msg = line_of(*this, record);
  } catch (...) {
    // Uses up the id before rethrowing, so emit numbers records the same way handle does.
    store(std::nullopt);
    throw;
  }
  store(std::move(msg));
}

void MemoryLogHandler::store(std::optional<std::string> msg) {
  // A record that failed to format leaves a visible gap instead of reusing its id.
  const std::int64_t id = ++counter;
  // With a capacity of zero, nothing is kept, but the counter still advances.
  if (!msg || capacity_ == 0) return;
  // The oldest entry is dropped first: with capacity 3, after ids 1 to 4 the ring holds 2, 3 and
  // 4.
  if (log_buffer.size() >= capacity_) log_buffer.pop_front();
  log_buffer.push_back(LogEntry{id, std::move(*msg)});
}

std::vector<LogEntry> MemoryLogHandler::get_logs_since(std::int64_t last_id) {
  std::lock_guard lock(lock_);
  std::vector<LogEntry> out;
  // Scans the whole ring; with last_id 6 over ids 5 to 7, only 7 is returned.
  for (const auto& entry : log_buffer)
    if (entry.id > last_id) out.push_back(entry);
  return out;
}

std::shared_ptr<MemoryLogHandler> make_memory_handler() {
  // Uses capacity 1000 here, not the constructor's default of 3000.
  auto handler = std::make_shared<MemoryLogHandler>(1000);
  handler->set_formatter(std::make_shared<Formatter>("[%(asctime)s] %(levelname)s [%(name)s]: %(message)s",
                                                     "%Y-%m-%d %H:%M:%S"));
  return handler;
}

bool ApiLogFilter::filter(const LogRecord& record) const {
  // Returning false drops the record.
  return record.message.find(LOG_FEED_PATH) == std::string::npos;
}

namespace {

// Deeper than any body the request parser accepts; guards the recursion below.
constexpr int kMaxDumpDepth = 1000;

// Writes payload_json's form of value to out; depth counts the containers around it.
void dump_payload(const nlohmann::json& value, std::string& out, int depth) {
  using nlohmann::json;
  // When this throws, out is only partly built, and payload_json returns nothing.
  if (depth > kMaxDumpDepth) throw std::runtime_error("payload nested too deeply");
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys use the strict dumper, so invalid UTF-8 in a key throws instead of being replaced.
        out += json(key).dump(-1, ' ', false, json::error_handler_t::strict);
        out += ": ";
        dump_payload(item, out, depth + 1);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_payload(item, out, depth + 1);
      }
      out += ']';
      return;
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += value.dump();
      }
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      throw std::runtime_error("value is not JSON serializable");
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::strict);
      return;
  }
}

}  // namespace

std::string payload_json(const nlohmann::json& value) {
  std::string out;
  dump_payload(value, out, 0);
  return out;
}

void _log_payload(const std::string& label, const nlohmann::json& data) {
  if (!app::DEBUG_PAYLOAD_LOG) return;
  std::string text;
  try {
    text = payload_json(data);
  } catch (const std::exception&) {
    // Any std::exception from payload_json produces this fallback line, and the caller keeps
    // running.
    get_logger("app").debug("[" + label + "] JSON: <不可序列化>");
    return;
  }
  get_logger("app").debug("[" + label + "] JSON: " + text);
}

std::string _id_digest(const std::vector<nlohmann::json>& ids, std::size_t limit) {
  return _id_digest(ids, ids.size(), limit);
}

std::string _id_digest(const std::vector<nlohmann::json>& first_ids, std::size_t count, std::size_t limit) {
  if (count == 0) return "无";
  std::string out;
  // The three-way minimum stops a short first_ids from being indexed past its end; with limit 5,
  // count 7 and 6 ids at hand, 5 are listed.
  const std::size_t head = std::min({limit, count, first_ids.size()});
  for (std::size_t i = 0; i < head; ++i) {
    if (i > 0) out += ", ";
    const auto& id = first_ids[i];
    // String ids appear without quotes, and other ids as their JSON text.
    out += text::cap_for_log(id.is_string() ? id.get<std::string>() : id.dump());
  }
  // The total shown comes from count, not from the number listed: with 7 ids and limit 5, it
  // reports 7.
  if (count > limit) out += ", ...(共 " + std::to_string(count) + " 项)";
  return out;
}

}  // namespace app::logging
