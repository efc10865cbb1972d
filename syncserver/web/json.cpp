#include "json.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "../text.h"

namespace app::web {

using nlohmann::json;

std::string dumps(const json& value) {
  // nlohmann objects are ordered maps, so members already come out sorted.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

JsonWriter::JsonWriter(Sink sink, std::size_t piece_size) : sink_(std::move(sink)), piece_size_(piece_size) {}

char* JsonWriter::room(std::size_t n) {
  if (buffer_.size() - used_ < n)
    buffer_.resize(std::max({used_ + n, 2 * buffer_.size(), std::size_t{4096}}));
  return buffer_.data() + used_;
}

void JsonWriter::raw(std::string_view text) {
  std::copy(text.begin(), text.end(), room(text.size()));
  used_ += text.size();
}

void JsonWriter::string(std::string_view s) {
  char* start = room(text::json_string_room(s.size()));
  used_ += static_cast<std::size_t>(text::write_json_string(start, s) - start);
}

void JsonWriter::integer(std::int64_t v) {
  char* start = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(start, start + 24, v).ptr - start);
}

void JsonWriter::real(double v) { raw(dumps(v)); }

void JsonWriter::value(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case json::value_t::number_integer:
      integer(v.get<std::int64_t>());
      break;
    case json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case json::value_t::null:
      null();
      break;
    default:
      raw(dumps(v));
  }
}

void JsonWriter::hand_on() {
  const std::size_t n = std::exchange(used_, 0);
  if (!sink_(std::string_view(buffer_.data(), n))) throw Stopped();
}

namespace {

// Bytes the allocator hands out for a request of n bytes: its header, rounded to 16.
constexpr std::size_t chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// What the parsed tree of nlohmann::json (3.11) takes, by piece.
constexpr std::size_t kArraySlot = 2 * sizeof(json);  // a vector grows by doubling
constexpr std::size_t kArray = chunk(sizeof(json::array_t));
constexpr std::size_t kObject = chunk(sizeof(json::object_t));
// A map node: tree links, the key and the value.
constexpr std::size_t kMember = chunk(32 + sizeof(std::string) + sizeof(json));
constexpr std::size_t kString = chunk(sizeof(std::string));
// Characters beyond the short-string buffer live in a block of their own.
constexpr std::size_t text_bytes(std::size_t length) { return length > 15 ? chunk(length + 1) : 0; }

}  // namespace

std::optional<std::size_t> json_parse_cost(std::string_view text, int max_depth) {
  // One pass over the bytes, outside strings counting containers, members (':') and array
  // slots, inside strings their length (escapes counted as written, which only overstates).
  // Exact in the counts for valid JSON; for invalid JSON exact up to the first error, which
  // is as far as the parser gets, so neither its depth nor its tree goes further.
  std::size_t cost = sizeof(json);
  bool in_object[MAX_JSON_DEPTH + 2] = {};  // the kind of each open container
  int depth = 0;
  bool array_starts = false;  // just past '[': the next token (not ']') is a first element
  bool key_next = false;      // just past '{' or ',' in an object: the next string is a key
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (array_starts && c != ']') cost += kArraySlot;
    array_starts = false;
    if (c == '"') {
      const std::size_t open = i;
      // The string ends at the first quote after an even run of backslashes (an escaped
      // character cannot end it). Looked for with memchr: strings are most of a body.
      for (i = text.find('"', i + 1); i != std::string_view::npos; i = text.find('"', i + 1)) {
        std::size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') ++slashes;  // stops at the opening quote at the latest
        if (slashes % 2 == 0) break;
      }
      if (i == std::string_view::npos) i = text.size();
      const std::size_t length = i - open - 1;
      cost += text_bytes(length) + (key_next ? 0 : kString);
      key_next = false;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
      in_object[depth] = c == '{';
      cost += c == '{' ? kObject : kArray;
      array_starts = c == '[';
      key_next = c == '{';
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      key_next = false;
    } else if (c == ',') {
      if (depth > 0 && in_object[depth])
        key_next = true;
      else if (depth > 0)
        cost += kArraySlot;
    } else if (c == ':') {
      cost += kMember;
    }
  }
  return cost;
}

std::optional<json> parse_json(std::string_view text, int max_depth) {
  // The depth is checked before parsing rather than in a parser callback: the library's
  // callback parser scans every finished container's parent again, which makes a long list
  // of small objects take quadratic time.
  if (!json_parse_cost(text, max_depth)) return std::nullopt;
  return parse_reckoned_json(text);
}

std::optional<json> parse_reckoned_json(std::string_view text) {
  // A NUL byte is never part of a JSON text, but the library's lexer takes it for the end
  // of input and would accept "1\0<anything>" as 1.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN counts as true
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

json body_object(json body) {
  if (!truthy(body)) return json::object();
  if (!body.is_object()) throw std::invalid_argument("request body is not a JSON object");
  return body;
}

}  // namespace app::web
