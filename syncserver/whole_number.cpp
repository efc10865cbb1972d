/*
 * Parses integer text written in any Unicode decimal script, and turns doubles into WholeNumber
 * values. read_whole_number decodes UTF-8, trims Unicode spaces, takes one sign and checks the
 * underscores. It then maps each digit through decimal_digit_value into an ASCII digit string
 * without leading zeros. from_digits turns that string into an exact 64-bit value or, past the
 * int64 range, a clamped value plus its decimal text. whole_number_of tries int64_toward_zero
 * first; otherwise it prints the truncated magnitude with %.0f and hands it to from_digits.
 */
#include "whole_number.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "text.h"

namespace app {

namespace {

// The zero of every run of ten decimal digits (Unicode general category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The upper_bound search in decimal_digit_value needs this ascending order; an entry out of order
// would make it pick the wrong zero.
static_assert(std::is_sorted(std::begin(kDigitZeros), std::end(kDigitZeros)));

// The number from a sign and ASCII digits without leading zeros ("" for zero).
WholeNumber from_digits(bool negative, const std::string& digits) {
  // 2^63, the magnitude of int64 min: a positive number may reach 2^63 - 1, a negative one 2^63.
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  bool fits = digits.size() <= 19;
  for (char c : digits) {
    if (!fits) break;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so the uint64 never wraps. With magnitude
    // 922337203685477580 and d = 9, (2^63 - 9) / 10 = 922337203685477579 is smaller, so the number
    // stops fitting; with d = 8 it fits as exactly 2^63.
    if (magnitude > (kMaxMagnitude - d) / 10) fits = false;
    magnitude = magnitude * 10 + d;
  }
  if (fits && (negative || magnitude < kMaxMagnitude)) {
    if (!negative) return {static_cast<std::int64_t>(magnitude), {}};
    return {magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude),
            {}};
  }
  // Out of range, the value clamps to the nearest int64 end, and the digits are kept as text with
  // a minus for negatives.
  if (negative) return {std::numeric_limits<std::int64_t>::min(), "-" + digits};
  return {std::numeric_limits<std::int64_t>::max(), digits};
}

}  // namespace

int decimal_digit_value(char32_t c) {
  // upper_bound returns the first zero above c, so the entry before it is the largest zero not
  // above c. c is a digit only if it lies within ten of that zero; e.g. U+0663 is 3 past 0x0660.
  const char32_t* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  if (it == std::begin(kDigitZeros)) return -1;
  char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string WholeNumber::text() const { return exact() ? std::to_string(value) : beyond; }

std::optional<WholeNumber> read_whole_number(std::string_view raw) {
  auto decoded = text::decode_utf8(raw);
  if (!decoded) return std::nullopt;
  std::u32string_view s = *decoded;
  while (!s.empty() && text::is_unicode_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_unicode_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == U'+' || s.front() == U'-')) {
    negative = s.front() == U'-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string digits;  // ASCII, without leading zeros
  bool previous_was_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'_') {
      // An underscore must follow a digit and must not end the text, so leading, trailing and
      // doubled underscores fail; a sign does not count as a digit.
      if (!previous_was_digit || i + 1 == s.size()) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    int d = decimal_digit_value(s[i]);
    if (d < 0) return std::nullopt;
    // Leading zeros are dropped: "0004" becomes "4", and zero becomes the empty string.
    if (d != 0 || !digits.empty()) digits += static_cast<char>('0' + d);
    previous_was_digit = true;
  }
  // An empty digit string clears the sign, so "-0" reads as plain zero rather than a negative.
  return from_digits(negative && !digits.empty(), digits);
}

std::optional<std::int64_t> int64_toward_zero(double value) {
  value = std::trunc(value);
  // 2^63 is exact as a double: the range is [-2^63, 2^63). NaN fails both tests.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
    return static_cast<std::int64_t>(value);
  return std::nullopt;
}

std::optional<WholeNumber> whole_number_of(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Values in int64 range come out exact; the rest go through %.0f, and 400 bytes hold the longest
  // finite double in that format (309 digits).
  if (auto exact = int64_toward_zero(value)) return WholeNumber{*exact, {}};
  value = std::trunc(value);
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(value));
  // The sign is passed separately and fabs keeps '-' out of the buffer, because from_digits reads
  // every character as a digit.
  return from_digits(value < 0, buffer);
}

}  // namespace app
