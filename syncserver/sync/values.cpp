#include "values.h"

#include <cmath>
#include <limits>

#include "text.h"
#include "web/json.h"

namespace app::sync {

std::optional<std::int64_t> parse_decimal_int(std::string_view text) {
  text = app::text::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::int64_t client_int(const nlohmann::json& value) {
  if (!web::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError("integer out of range: " + value.dump());
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      throw ValueError("cannot convert float " + value.dump() + " to integer");
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto v = parse_decimal_int(s)) return *v;
    throw ValueError("invalid literal for int() with base 10: '" + app::text::cap_for_log(s) + "'");
  }
  throw ValueError("int() argument must be a string or a number, not '" + std::string(value.type_name()) + "'");
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace app::sync
