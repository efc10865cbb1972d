/*
 * Turns client JSON values and query texts into whole numbers and key texts with one shared set of
 * rules, so every handler reads ids and versions alike.
 */
#include "values.h"

#include <limits>

#include "text.h"
#include "web/json.h"

namespace app::sync {

WholeNumber client_int(const nlohmann::json& value) {
  if (!web::truthy(value)) return {};
  // Only true reaches this line, since false is caught as an empty value.
  if (value.is_boolean()) return {1, {}};
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return {static_cast<std::int64_t>(u), {}};
    // Saturates at the int64 maximum and keeps the exact decimal text, e.g. 18446744073709551615.
    return {std::numeric_limits<std::int64_t>::max(), std::to_string(u)};
  }
  if (value.is_number_integer()) return {value.get<std::int64_t>(), {}};
  if (value.is_number_float()) {
    // whole_number_of decides which floats give a WholeNumber; the others throw.
    if (auto w = whole_number_of(value.get<double>())) return *w;
    throw ValueError("cannot convert float " + value.dump() + " to integer");
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto w = read_whole_number(s)) return *w;
    throw ValueError("invalid literal for int() with base 10: '" + app::text::cap_for_log(s) + "'");
  }
  throw ValueError("int() argument must be a string or a number, not '" + std::string(value.type_name()) + "'");
}

WholeNumber query_int(const std::optional<std::string>& argument) {
  if (!argument) return {};
  return read_whole_number(*argument).value_or(WholeNumber{});
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string note_tag_key(const nlohmann::json& note_id, const nlohmann::json& tag_id) {
  return value_text(note_id) + "|" + value_text(tag_id);
}

}  // namespace app::sync
