// How the server reads values that clients send: one set of rules for every handler.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::sync {

// A client value that gives no integer; its text becomes the push's failure message.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decimal integer with an optional sign and white space around it; nothing otherwise
// (also when it does not fit 64 bits).
std::optional<std::int64_t> parse_decimal_int(std::string_view text);

// A client's integer: an empty value (null, false, 0, "", [], {}) gives 0; a number is cut
// toward zero; true gives 1; a text holding a decimal integer gives its value. Anything
// else throws ValueError.
std::int64_t client_int(const nlohmann::json& value);

// The text form of an id or key as clients send it: a text unchanged, anything else as its
// JSON text (a number in decimal).
std::string value_text(const nlohmann::json& value);

}  // namespace app::sync
