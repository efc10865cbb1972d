// The one JSON writer of the system and the strict, depth-limited reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::web {

// Deepest nesting a request body may have; deeper bodies do not parse.
inline constexpr int MAX_JSON_DEPTH = 128;

// Compact JSON with members in ascending name order and every non-ASCII character as a
// \u escape (invalid UTF-8 replaced rather than thrown).
std::string dumps(const nlohmann::json& value);

// Compact JSON text written into a buffer that is handed to a sink in pieces, the same
// bytes dumps gives the same value as long as the caller writes members in ascending name
// order. Nothing is handed on before piece_done or finish; memory stays at about one piece
// plus the largest value written between two calls of piece_done.
class JsonWriter {
 public:
  // Takes each piece; false once nothing more is wanted (the connection is gone), and the
  // writer then throws Stopped.
  using Sink = std::function<bool(std::string_view)>;
  struct Stopped : std::exception {
    const char* what() const noexcept override { return "the JSON answer was cut off"; }
  };

  JsonWriter(Sink sink, std::size_t piece_size);

  void raw(std::string_view text);  // JSON text as it is: punctuation, quoted member names
  void string(std::string_view s);
  void integer(std::int64_t v);
  void real(double v);  // as dumps writes a double
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  void value(const nlohmann::json& v);  // any value, as dumps writes it

  // Hands the buffer on once it holds a piece; throws Stopped when the sink refuses it.
  void piece_done() {
    if (used_ >= piece_size_) hand_on();
  }
  // Hands on whatever is left.
  void finish() {
    if (used_ > 0) hand_on();
  }

 private:
  char* room(std::size_t n);
  void hand_on();

  Sink sink_;
  std::size_t piece_size_;
  // The buffer is kept at its full size and only its first used_ bytes count, so that the
  // room for an escaped string is never cleared first.
  std::string buffer_;
  std::size_t used_ = 0;
};

// Bytes of memory that parse_json's tree of text takes at most (values, members, text and
// the allocator's overhead), reckoned without parsing and without allocating; nothing when
// text nests deeper than max_depth.
std::optional<std::size_t> json_parse_cost(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Parses text; nothing when it is not JSON or nests deeper than max_depth.
std::optional<nlohmann::json> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);
// Parses text that json_parse_cost has reckoned already (so within the depth limit), without
// that second pass; nothing when it is not JSON.
std::optional<nlohmann::json> parse_reckoned_json(std::string_view text);

// The truth of a client value: false for null, false, 0, empty text, list or object.
bool truthy(const nlohmann::json& value);

// A request body that must be a JSON object: an empty or false value (truthy) gives an
// empty object; any other value that is no object throws std::invalid_argument (the
// generic 500).
nlohmann::json body_object(nlohmann::json body);

}  // namespace app::web
