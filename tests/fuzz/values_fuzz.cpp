// The readers of client values against a plain reference: decimal integers as text (the
// reader takes more: any script's digits, underscores, any size), and the integer and
// text forms of any JSON value.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/values.h"
#include "text.h"
#include "whole_number.h"

namespace {

// Sign, then one or more ASCII digits, after trimming; nothing when it does not fit.
std::optional<std::int64_t> reference_int(std::string_view s) {
  s = app::text::trim(s);
  std::string digits(s);
  if (!digits.empty() && digits[0] == '+') {
    digits.erase(0, 1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;  // one sign at most
  }
  if (digits.empty() || digits == "-") return std::nullopt;
  for (std::size_t i = digits[0] == '-' ? 1 : 0; i < digits.size(); ++i)
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = app::read_whole_number(text);
  if (auto expected = reference_int(text)) check(read && read->exact() && read->value == *expected);

  // The same text as a client's JSON string.
  const nlohmann::json as_string = std::string(text);
  check(app::sync::value_text(as_string) == text);
  try {
    const app::WholeNumber v = app::sync::client_int(as_string);
    check(text.empty() ? v.value == 0 : read && read->value == v.value);
  } catch (const app::sync::ValueError&) {
    check(!text.empty() && !read);
  }

  // Any JSON value: an integer or ValueError, never another failure.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  try {
    const app::WholeNumber v = app::sync::client_int(value);
    if (value.is_boolean()) check(v.value == (value.get<bool>() ? 1 : 0));
  } catch (const app::sync::ValueError&) {
    check(value.is_string() || value.is_array() || value.is_object() || value.is_number());
  }
  if (!value.is_string()) check(app::sync::value_text(value) == value.dump());
  return 0;
}
