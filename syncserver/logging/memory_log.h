// The in-memory log buffer the console's log view polls, the request-log filter that
// keeps that polling out of it, and the text helpers of the sync routes' logging.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facility.h"

namespace app::logging {

struct LogEntry {
  std::int64_t id;
  std::string msg;
};

// A ring of the most recent formatted lines, each with the next id (first id 1). A line
// longer than kMaxEntryBytes is stored cut, so a full ring stays a few megabytes.
class MemoryLogHandler : public Handler {
 public:
  static constexpr std::size_t kMaxEntryBytes = 8192;
  explicit MemoryLogHandler(std::size_t capacity = 3000);
  // Entries with id > last_id, oldest first; taken under the handler's lock.
  std::vector<LogEntry> get_logs_since(std::int64_t last_id = 0);
  std::size_t capacity() const { return capacity_; }
  // Formats (and cuts) the line before taking the lock, which is held only to number and
  // store it: lines of many threads wait on no one's formatting. A record whose
  // formatting fails still costs one id.
  void handle(const LogRecord& record) override;

 protected:
  void emit(const LogRecord& record) override;

 private:
  // Numbers and stores a formatted line (nullopt: it failed to format); requires lock_.
  void store(std::optional<std::string> msg);

  std::size_t capacity_;
  std::int64_t counter = 0;       // guarded by lock_
  std::deque<LogEntry> log_buffer;  // guarded by lock_
};

// The one buffer of the process, capacity 1000, line format
// "[%(asctime)s] %(levelname)s [%(name)s]: %(message)s". Created by load_module.
extern std::shared_ptr<MemoryLogHandler> memory_handler;
std::shared_ptr<MemoryLogHandler> make_memory_handler();

// Drops request-log records whose message contains LOG_FEED_PATH.
class ApiLogFilter : public Filter {
 public:
  bool filter(const LogRecord& record) const override;
};

// The payload line's JSON form: one line, ", " and ": " separators, non-ASCII text as it
// is, NaN/Infinity/-Infinity for non-finite numbers. Throws std::runtime_error on nesting
// deeper than 1000 levels and on binary values, nlohmann's type_error on invalid UTF-8.
std::string payload_json(const nlohmann::json& value);

// "[label] JSON: <payload_json(data)>" at debug level on the logger "app", only when
// DEBUG_PAYLOAD_LOG is on (the dump is not even built otherwise); data that payload_json
// refuses gives "[label] JSON: <不可序列化>".
void _log_payload(const std::string& label, const nlohmann::json& data);

// "无" for no ids; the first `limit` joined by ", "; more than that adds ", ...(共 N 项)".
inline constexpr std::size_t ID_DIGEST_LIMIT = 5;
std::string _id_digest(const std::vector<nlohmann::json>& ids, std::size_t limit = ID_DIGEST_LIMIT);
// The same of `count` ids of which only the first ones are at hand (at least `limit` of
// them when there are that many).
std::string _id_digest(const std::vector<nlohmann::json>& first_ids, std::size_t count, std::size_t limit);

}  // namespace app::logging
