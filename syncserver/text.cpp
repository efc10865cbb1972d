/*
 * Text helpers built mostly on next_code_point, which decodes one UTF-8 character and reports a
 * malformed byte as one raw byte. On it rest the strict and lenient decoders, the length count,
 * the quoted literal and, through utf8_prefix, cap_for_log. The rest are byte-level codecs: hex, a
 * JSON string writer that emits only ASCII, base64 decoding, percent encoding, and the
 * charset'language'value form of extended header values.
 */
#include "text.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace app::text {

bool is_ascii_space(char c) {
  auto u = static_cast<unsigned char>(c);
  // The ASCII space set also counts 0x1C to 0x1F along with tab through CR and the blank.
  return u == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_http(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto b = s.find_first_not_of(kBlanks);
  // An all-blank or empty input gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_unicode_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Precondition: i < s.size(). On a bad lead byte, a cut-off sequence, a bad continuation byte, an
// overlong form, a surrogate or anything above 10FFFF, it returns the lead byte with length 1 and
// valid false, so callers move on one byte. Example: E2 82 AC gives 0x2 then 0x82, then 0x20AC,
// with length 3.
CodePoint next_code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const CodePoint raw{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  // The lead's top bits fix the length: 110xxxxx, 1110xxxx, 11110xxx. Continuation bytes and
  // F8..FF give 0.
  std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size() - i) return raw;
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return raw;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms by the smallest code point of each length; C0 80 decodes to 0, below
  // 0x80, so it is raw.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return raw;
  return {cp, len, true};
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_code_point(s, i);
    // Stops at the first malformed byte and returns nothing.
    if (!step.valid) return std::nullopt;
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_code_point(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::u32string decode_utf8_lenient(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto step = next_code_point(s, i);
    // A malformed byte is kept as RAW_BYTE plus its value, so no input byte is dropped.
    out.push_back(step.valid ? step.value : RAW_BYTE + step.value);
    i += step.length;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // A malformed byte counts as one character.
  for (std::size_t i = 0; i < s.size(); ++n) i += next_code_point(s, i).length;
  return n;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    // Code points that UTF-8 cannot carry become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  // Back up over at most three continuation bytes (a character's most), so that the cut
  // falls before a lead byte; a longer run is malformed and is cut where the limit falls.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
  return s.substr(0, n);
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
}  // namespace

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

// Writes the lowest `digits` hex digits and drops higher bits: hex(0x1F4, 2) gives "f4".
std::string hex(std::uint64_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (auto it = out.rbegin(); it != out.rend(); ++it, value >>= 4) *it = kHexDigits[value & 0x0F];
  return out;
}

namespace {

// How an ASCII byte is written inside a JSON string: 0 as itself, 'u' as \u00XX, any other
// letter as that short escape.
constexpr std::array<char, 128> kJsonAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t[0x7F] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// "00" to "ff": two hex digits of a byte at once.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHexDigits[b >> 4];
    t[2 * b + 1] = kHexDigits[b & 0x0F];
  }
  return t;
}();

// Writes exactly six characters; only the low 16 bits of v are used.
inline char* write_u_escape(char* out, std::uint32_t v) {
  out[0] = '\\';
  out[1] = 'u';
  std::memcpy(out + 2, &kHexPairs[2 * ((v >> 8) & 0xFF)], 2);
  std::memcpy(out + 4, &kHexPairs[2 * (v & 0xFF)], 2);
  return out + 6;
}

}  // namespace

char* write_json_string(char* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  *out++ = '"';
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const char e = kJsonAsciiEscape[c];
      if (e == 0) {
        *out++ = static_cast<char>(c);
      } else if (e == 'u') {
        out = write_u_escape(out, c);
      } else {
        *out++ = '\\';
        *out++ = e;
      }
      ++p;
      continue;
    }
    // Most text beyond ASCII is three bytes long (CJK): the common leads first.
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      out = write_u_escape(out, ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
      p += 3;
      continue;
    }
    // The well-formed sequences: the lead fixes the length and the range of the second
    // byte; later bytes are 80..BF. A sequence cut short by a byte outside its range (or by
    // the end) is replaced once, and that byte is read again.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    std::uint32_t cp = 0;
    // C0, C1, F5..FF and lone continuation bytes leave length 0, so the loop does not run and one
    // byte becomes U+FFFD.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    for (; length != 0 && taken < length && p + taken < end; ++taken) {
      const unsigned char b = p[taken];
      if (b < low || b > high) break;
      cp = (cp << 6) | (b & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    p += taken;
    if (taken != length) {
      out = write_u_escape(out, 0xFFFD);
    } else if (cp < 0x10000) {
      out = write_u_escape(out, cp);
    } else {
      // 0xD7C0 + (cp >> 10) equals 0xD800 + ((cp − 0x10000) >> 10): U+1F600 gives D83D then DE00.
      out = write_u_escape(out, 0xD7C0 + (cp >> 10));
      out = write_u_escape(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  *out++ = '"';
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  // Grows to the upper bound first, then shrinks to where the writer stopped.
  out.resize(start + json_string_room(s.size()));
  char* end = write_json_string(out.data() + start, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> base64_decode(std::string_view s) {
  // Whitespace and unpadded input are refused; an empty input decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only in the last quartet: "TQ==" has pad 2 and yields one byte. An "="
    // elsewhere fails as a non-alphabet character.
    if (last && s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - pad) {
        if (s[i + k] != '=') return std::nullopt;
      } else {
        v = value(s[i + k]);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      // Escapes use upper-case hex; only ASCII letters, digits and `keep` pass through unchanged.
      out += kUpperHexDigits[u >> 4];
      out += kUpperHexDigits[u & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = -1, lo = -1;
    // A "%" without two hex digits after it is copied as is; "+" stays "+".
    if (s[i] == '%' && i + 2 < s.size()) {
      hi = hex_digit_value(s[i + 1]);
      lo = hex_digit_value(s[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string encode_ext_value(std::string_view utf8) {
  // Gives the charset'language'value form with an empty language.
  return "UTF-8''" + percent_encode(utf8, "!#$&+-.^_`|~");
}

std::optional<std::string> decode_ext_value(std::string_view value) {
  auto q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // The language part between the quotes is skipped; the charset is compared in lower case.
  std::string charset = ascii_lower(std::string(value.substr(0, q1)));
  std::string bytes = percent_decode(value.substr(q2 + 1));
  // The decoded bytes are returned without a UTF-8 check.
  if (charset == "utf-8") return bytes;
  if (charset != "iso-8859-1") return std::nullopt;
  std::u32string latin1;
  // Each Latin-1 byte is its own code point, re-encoded as UTF-8.
  for (unsigned char c : bytes) latin1.push_back(c);
  return encode_utf8(latin1);
}

namespace {

// Whether a character prints as itself in a quoted literal, for the code points a value
// can plausibly hold: control and format characters, separators other than the blank,
// surrogates, private use and the non-characters do not.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x300) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x600, 0x605},      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const auto& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  // Catches the last two code points of each plane, e.g. 0x1FFFE and 0x1FFFF.
  return (cp & 0xFFFE) != 0xFFFE;  // the last two code points of every plane
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Single quotes unless the text holds a single quote and no double one: it's gives "it's".
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len, valid] = next_code_point(text, i);
    if (!valid) {
      // A malformed byte shows as \x and its two hex digits.
      out += "\\x" + hex(cp, 2);
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      out.append(text.substr(i, len));
    } else if (cp < 0x100) {
      out += "\\x" + hex(cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u" + hex(cp, 4);
    } else {
      out += "\\U" + hex(cp, 8);
    }
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace app::text

namespace app::text {

std::string cap_for_log(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return std::string(value);
  // Cuts at a character boundary and notes the full size: 300 bytes with a limit of 200 give at
  // most 200 bytes plus "…(cut, 300 bytes)".
  return std::string(utf8_prefix(value, limit)) + "…(cut, " + std::to_string(value.size()) + " bytes)";
}

}  // namespace app::text
