// How the server reads values that clients send: one set of rules for every handler.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "whole_number.h"

namespace app::sync {

// A client value that gives no integer; its text becomes the push's failure message.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A client's integer: an empty value (null, false, 0, "", [], {}) gives 0; a number is cut
// toward zero; true gives 1; a text is read as a whole number (read_whole_number). Values
// beyond 64 bits keep their size (WholeNumber). Anything else throws ValueError.
WholeNumber client_int(const nlohmann::json& value);

// A query argument read as a whole number; 0 when it is absent or no whole number.
WholeNumber query_int(const std::optional<std::string>& argument);

// The text form of an id or key as clients send it: a text unchanged, anything else as its
// JSON text (a number in decimal).
std::string value_text(const nlohmann::json& value);

// The key of a note-tag link in push results and the change log: the note id, "|" and the
// tag id, each as value_text.
std::string note_tag_key(const nlohmann::json& note_id, const nlohmann::json& tag_id);

}  // namespace app::sync
