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

// Deepest nesting of containers in text, counting only brackets outside strings; stops
// early once the limit is passed. Exact for valid JSON; for invalid JSON it is exact up to
// the first error, which is as far as the parser gets, so the parser never goes deeper.
// One pass, so that the whole check stays linear in the size of the text.
bool nests_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<json> parse_json(std::string_view text, int max_depth) {
  // The depth is checked before parsing rather than in a parser callback: the library's
  // callback parser scans every finished container's parent again, which makes a long list
  // of small objects take quadratic time.
  if (!nests_within(text, max_depth)) return std::nullopt;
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
