#include "json.h"

namespace app::web {

using nlohmann::json;

std::string dumps(const json& value) {
  // nlohmann objects are ordered maps, so members already come out sorted.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

namespace {

struct TooDeep {};

}  // namespace

std::optional<json> parse_json(std::string_view text, int max_depth) {
  // The callback sees the depth of a container before it is entered: the outermost one is
  // at depth 0, so a container at depth max_depth is one level too deep.
  auto limit = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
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

}  // namespace app::web
