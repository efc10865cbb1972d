// The one JSON writer of the system and the strict, depth-limited reader.
#pragma once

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

// Parses text; nothing when it is not JSON or nests deeper than max_depth.
std::optional<nlohmann::json> parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The truth of a client value: false for null, false, 0, empty text, list or object.
bool truthy(const nlohmann::json& value);

}  // namespace app::web
