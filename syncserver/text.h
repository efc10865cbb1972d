// The one home of text routines and codecs: white space and ASCII case, UTF-8 (strict and
// lenient), hex, base64, percent-encoding, and the quoting of values in log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::text {

// ---- White space and case

// ASCII white space as a trim of text removes it: tab to carriage return, 0x1C-0x1F, blank.
bool is_ascii_space(char c);
std::string_view trim(std::string_view s);
// Trims blank, tab, CR and LF only: the white space around HTTP header values and parameters.
std::string_view trim_http(std::string_view s);

// White space as Unicode defines it.
bool is_unicode_space(char32_t c);
std::u32string_view trim(std::u32string_view s);  // of Unicode white space

std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);
bool iequals(std::string_view a, std::string_view b);  // ASCII case folded

// ---- UTF-8

// One step of reading UTF-8. A byte that starts no well-formed sequence (a stray or bad
// lead byte, a missing continuation, an overlong form, a surrogate, a value above
// U+10FFFF) is a step of one byte with valid = false and value = that byte.
struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken, at least 1
  bool valid;
};
// Requires i < s.size().
CodePoint next_code_point(std::string_view s, std::size_t i);

// Strict: nothing for malformed input, overlong forms or surrogates.
std::optional<std::u32string> decode_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Lenient: a malformed byte b stands for itself as RAW_BYTE + b, a value outside Unicode,
// so that it is never taken for white space, a digit or a control character, and odd
// stored bytes never make a value unreadable.
inline constexpr char32_t RAW_BYTE = 0x110000;
std::u32string decode_utf8_lenient(std::string_view s);
// Characters as the lenient reader counts them.
std::size_t utf8_length(std::string_view s);

// UTF-8 of code points (surrogates and values beyond U+10FFFF become U+FFFD).
std::string encode_utf8(std::u32string_view cps);
// At most max_bytes of s, cut before a UTF-8 continuation byte so no character is split
// (a run of more than three continuation bytes is malformed: cut where the limit falls).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// ---- JSON text

// The most bytes write_json_string writes for n bytes of text: 6 a byte and the quotes.
constexpr std::size_t json_string_room(std::size_t n) { return 6 * n + 2; }
// Writes s as a JSON string literal, quotes included, in ASCII only: \b \f \n \r \t \" \\,
// other controls, DEL and everything beyond ASCII as lower-case \uXXXX (surrogate pairs
// above the BMP). Malformed UTF-8 becomes one \ufffd per maximal ill-formed subsequence
// (unlike next_code_point's one byte per step), the same bytes the JSON library writes
// with its replace handler. dst holds at least json_string_room(s.size()) bytes; returns
// the end of what was written.
char* write_json_string(char* dst, std::string_view s);
void append_json_string(std::string& out, std::string_view s);

// ---- Hex, base64, percent-encoding

// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);
// Lower-case hex of a number in exactly `digits` digits (the high ones cut off).
std::string hex(std::uint64_t value, int digits);
// The value of a hex digit of either case, or -1.
int hex_digit_value(char c);

// Strict standard base64 with padding; nothing when the text is not that.
std::optional<std::string> base64_decode(std::string_view s);

// Percent-encodes every byte except ASCII letters, digits and the characters in `keep`
// (upper-case hex digits).
std::string percent_encode(std::string_view s, std::string_view keep = "-._~");
// "%XX" escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// RFC 5987 ext-values, as header parameters such as filename* carry them.
// UTF-8 text as "UTF-8''" and the text with every byte but attr-char percent-encoded.
std::string encode_ext_value(std::string_view utf8);
// charset'language'percent-encoded to UTF-8; nothing unless the charset is UTF-8 or ISO-8859-1.
std::optional<std::string> decode_ext_value(std::string_view value);

// ---- Log lines

// A text written as a quoted literal for log lines: in single quotes, or in double quotes
// when it holds a single quote and no double quote; backslashes, the enclosing quote and
// non-printable characters escaped (\t \n \r \xhh \uhhhh \Uhhhhhhhh), printable
// characters outside ASCII kept. Bytes that are no valid UTF-8 come out as \xhh.
std::string quoted_literal(std::string_view text);

// A client value as it may enter a log line or an error message: at most `limit` bytes of
// it (never a UTF-8 sequence cut in half), then "…(cut, N bytes)" with its whole size.
std::string cap_for_log(std::string_view value, std::size_t limit = 300);

}  // namespace app::text
