// Whole numbers as clients and operators write them: the one reader of integer text for
// every room (request values, query arguments, the command line, stored timestamps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// A whole number of any size. One beyond 64 bits keeps the nearest 64-bit end in `value`,
// so that it still compares as what it is against any stored 64-bit number, and its
// decimal text in `beyond`.
struct WholeNumber {
  std::int64_t value = 0;
  std::string beyond;  // empty when `value` is exact

  bool exact() const { return beyond.empty(); }
  std::string text() const;  // decimal
};

// Unicode white space around, an optional sign, then digits of any script with single
// underscores between them ("1_000", "\u0663", " -7 "). Nothing for anything else
// (also for malformed UTF-8).
std::optional<WholeNumber> read_whole_number(std::string_view text);

// The value of a decimal digit of any script (Unicode category Nd), or -1.
int decimal_digit_value(char32_t c);

// The whole number toward zero from a finite double; nothing for NaN or an infinity.
std::optional<WholeNumber> whole_number_of(double value);
// The same as a 64-bit integer; also nothing beyond 64 bits.
std::optional<std::int64_t> int64_toward_zero(double value);

}  // namespace app
