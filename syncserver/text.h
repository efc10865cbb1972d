// Small text routines that several rooms need: white space, ASCII case, UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::text {

// ASCII white space as a trim of text removes it: tab to carriage return, 0x1C-0x1F, blank.
bool is_ascii_space(char c);
std::string_view trim(std::string_view s);

// White space as Unicode defines it.
bool is_unicode_space(char32_t c);

std::string ascii_lower(std::string s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case folded

// Strict UTF-8 decoding: nothing for malformed input, overlong forms or surrogates.
std::optional<std::u32string> decode_utf8(std::string_view s);
// UTF-8 of code points (surrogates and values beyond U+10FFFF become U+FFFD).
std::string encode_utf8(std::u32string_view cps);

// At most max_bytes of s, cut before a UTF-8 continuation byte so no character is split.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Percent-encodes every byte except ASCII letters, digits and the characters in `keep`.
std::string percent_encode(std::string_view s, std::string_view keep = "-._~");

}  // namespace app::text

namespace app::text {

// A client value as it may enter a log line or an error message: at most `limit` bytes of
// it (never a UTF-8 sequence cut in half), then "…(cut, N bytes)" with its whole size.
std::string cap_for_log(std::string_view value, std::size_t limit = 300);

}  // namespace app::text
