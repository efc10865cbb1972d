/*
 * Checks the text helpers against fixed tables of cases. For JSON strings, the nlohmann JSON
 * library serves as the reference. Each table test loops over its cases and tags them with
 * SCOPED_TRACE, so a failure names its input. The cases pin down edge behaviour: which white space
 * each trim removes, how malformed UTF-8 is refused or kept byte by byte, how broken percent
 * escapes and Base64 are treated, and how quoted_literal picks its quote and escapes. The random
 * JSON test uses a fixed seed, so every run checks the same strings.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace app;

// trim strips a wider ASCII set than trim_http. Both remove space, tab, CR and LF, but only trim
// also removes the vertical tab, the form feed and the 0x1c and 0x1f control bytes. Neither
// removes the two-byte no-break space.
TEST(Trim, EachKindTrimsItsOwnWhiteSpace) {
  struct Case {
    std::string in, ascii, http;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"  a b \t", "a b", "a b"},
      {"\r\n a\n", "a", "a"},
      {"\v\f\x1c" "a\x1f", "a", "\v\f\x1c" "a\x1f"},  // only the wider set takes these
      {" \t ", "", ""},
      {"\xc2\xa0" "a", "\xc2\xa0" "a", "\xc2\xa0" "a"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.ascii);
    EXPECT_EQ(text::trim_http(c.in), c.http);
  }
  // The UTF-32 overload strips Unicode white space such as U+3000, U+00A0, U+2028 and U+0085 from
  // both ends and keeps the inner space.
  EXPECT_EQ(text::trim(std::u32string_view(U"\u3000\u00a0 x y\u2028\u0085")), U"x y");
  EXPECT_EQ(text::trim(std::u32string_view(U"\u200bx")), U"\u200bx");  // zero width space is no white space
}

// Only A to Z and a to z change case. Bytes of 0x80 and up pass through unchanged, so two
// multi-byte UTF-8 letters that differ only in case stay unequal under iequals.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lower("AbZ-\xc3\x89"), "abz-\xc3\x89");
  EXPECT_EQ(text::ascii_upper("get-\xc3\xa9"), "GET-\xc3\xa9");
  EXPECT_TRUE(text::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(text::iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(text::iequals("\xc3\xa9", "\xc3\x89"));
}

// Strict decoding refuses the input; lenient decoding keeps each bad byte as RAW_BYTE + byte.
TEST(Utf8, StrictRefusesWhatLenientKeepsAsRawBytes) {
  // R is added to each byte that lenient decoding cannot place, so a bad 0x80 comes out as R +
  // 0x80.
  constexpr char32_t R = text::RAW_BYTE;
  struct Case {
    const char* why;
    std::string in;
    std::optional<std::u32string> strict;
    std::u32string lenient;
  };
  // Every byte of a malformed sequence becomes its own raw code point, even a valid-looking lead:
  // the cut sequence E4 B8 gives two raw values, not one.
  const std::vector<Case> cases = {
      {"empty", "", U"", U""},
      {"ASCII and every length", "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", U"a\u00e9\u4e2d\U0001F600",
       U"a\u00e9\u4e2d\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF", U"\U0010FFFF"},
      {"stray continuation", "a\x80", std::nullopt, {U'a', R + 0x80}},
      {"bad lead byte", "\xff", std::nullopt, {R + 0xFF}},
      {"cut short at the end", "a\xe4\xb8", std::nullopt, {U'a', R + 0xE4, R + 0xB8}},
      {"continuation missing", "\xc3" "a", std::nullopt, {R + 0xC3, U'a'}},
      {"overlong slash", "\xc0\xaf", std::nullopt, {R + 0xC0, R + 0xAF}},
      {"overlong three bytes", "\xe0\x80\xaf", std::nullopt, {R + 0xE0, R + 0x80, R + 0xAF}},
      {"surrogate", "\xed\xa0\x80", std::nullopt, {R + 0xED, R + 0xA0, R + 0x80}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, {R + 0xF4, R + 0x90, R + 0x80, R + 0x80}},
      {"raw no-break space is no white space", "\xa0" "5", std::nullopt, {R + 0xA0, U'5'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(text::decode_utf8(c.in), c.strict);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.strict.has_value());
    EXPECT_EQ(text::decode_utf8_lenient(c.in), c.lenient);
    // utf8_length counts what lenient decoding yields, so each bad byte counts as one.
    EXPECT_EQ(text::utf8_length(c.in), c.lenient.size());
  }
  // A raw 0xA0 byte decodes to R + 0xA0, not U+00A0, so trim leaves both code points in place.
  EXPECT_EQ(text::trim(std::u32string_view(text::decode_utf8_lenient("\xa0" "5"))).size(), 2u);
}

TEST(Utf8, EncodingReadsBack) {
  // Code points at each edge of the one-, two-, three- and four-byte encodings, plus zero and the
  // highest.
  for (char32_t cp : {U'\0', U'A', U'\u007f', U'\u0080', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000',
                      U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    EXPECT_EQ(text::decode_utf8(text::encode_utf8(std::u32string(1, cp))), std::u32string(1, cp));
  }
  // A surrogate and a value above U+10FFFF are each written as the replacement character U+FFFD,
  // three bytes apiece.
  EXPECT_EQ(text::encode_utf8(U"a\xD800\x110000"), "a\xef\xbf\xbd\xef\xbf\xbd");  // no surrogate, nothing above U+10FFFF
  // utf8_prefix keeps at most n bytes and backs off to a character boundary. With n = 3, the
  // three-byte character in bytes 1 to 3 would be cut, so only "a" remains.
  EXPECT_EQ(text::utf8_prefix("a\xe4\xb8\xad", 3), "a");  // never cuts a character
  EXPECT_EQ(text::utf8_prefix("a\xe4\xb8\xad", 4), "a\xe4\xb8\xad");
}

// What the JSON library writes for a string with ASCII escapes and its replace handler.
std::string library_json_string(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST(JsonString, WritesWhatTheJsonLibraryWrites) {
  using namespace std::string_literals;
  const std::vector<std::string> cases = {
      "",
      "plain text / with slash",
      "\0\x01\x08\t\n\x0b\x0c\r\x1f \x7f\"\\"s,
      "\xc2\x80\xc2\xa0\xdf\xbf \xe0\xa0\x80 \xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbf \xe2\x80\xa8",
      "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      // Malformed: stray continuations, bad and overlong leads, surrogates, beyond U+10FFFF,
      // sequences cut by another byte or by the end.
      "\x80\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
      "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xfe\xff",
      "A\xff" "B\xc3(", "\xe4\xb8", "\xe4\xb8x", "\xf0\x9f\x98", "\xf0\x9f\x98\"", "\xe4\xb8\xad\xfe",
      "\xc3\xe4\xb8\xad", "\xf0\x9f\xe4\xb8\xad\x80",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(text::quoted_literal(s));
    // Starting from a non-empty string checks that append_json_string appends the quoted string
    // rather than overwriting.
    std::string out = "prefix";
    text::append_json_string(out, s);
    EXPECT_EQ(out, "prefix" + library_json_string(s));
  }
}

// Random bytes weighted towards the awkward ones, against the library.
TEST(JsonString, AgreesWithTheJsonLibraryOnRandomBytes) {
  // The bytes are chosen around the UTF-8 lead and continuation boundaries and the JSON special
  // characters, so short random strings hit malformed cases often.
  const unsigned char alphabet[] = {'a', ' ', '"', '\\', '/', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                    0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe4, 0xed, 0xef, 0xf0,
                                    0xf3, 0xf4, 0xf5, 0xff};
  // The fixed seed gives the same 20000 strings of length 0 to 12 on every run, so a failure
  // reproduces.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s(length(random), '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[pick(random)]);
    std::string out;
    text::append_json_string(out, s);
    // ASSERT stops at the first mismatch and prints the input as a quoted literal.
    ASSERT_EQ(out, library_json_string(s)) << text::quoted_literal(s);
  }
}

TEST(Hex, BytesAndFixedWidthNumbers) {
  // Each byte gives two lowercase digits, zero bytes included, so a four-byte view gives eight
  // digits.
  EXPECT_EQ(text::hex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(text::hex(""), "");
  EXPECT_EQ(text::hex(0xABCu, 4), "0abc");
  // The number form keeps only the lowest width digits and pads with zeros: 0x1234 at width 2
  // gives "34", and 0xABC at width 4 gives "0abc".
  EXPECT_EQ(text::hex(0x1234u, 2), "34");
  EXPECT_EQ(text::hex(0xFFFFFFFFFFFFFFFFull, 16), "ffffffffffffffff");
  std::string digits;
  // Each non-digit character sits one step outside a hex range: '/' and ':' around 0-9, '@' and
  // '`' before A and a, 'g' and 'G' after f and F. All of them map to -1.
  for (char c : std::string("09afAFg/:@`G")) digits += std::to_string(text::hex_digit_value(c)) + ",";
  EXPECT_EQ(digits, "0,9,10,15,10,15,-1,-1,-1,-1,-1,-1,");
}

// Only the standard alphabet is accepted, with = padding to a multiple of four characters; "+/+/"
// decodes to three bytes.
TEST(Base64, DecodesStrictPaddedBase64Only) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"dTpw", "u:p"},
      {"dTpwdw==", "u:pw"},
      {"dTpwd3g=", "u:pwx"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"dTpwdw", std::nullopt},      // padding missing
      {"dTpw dw==", std::nullopt},   // blank inside
      {"dT=wdw==", std::nullopt},    // padding inside
      {"dTpwd===", std::nullopt},    // three pads
      {"dTpw-_==", std::nullopt},    // URL-safe alphabet
      {"=dTp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::base64_decode(c.in), c.out);
  }
}

TEST(PercentEncoding, DecodesEscapesAndKeepsBrokenOnes) {
  struct Case {
    std::string in, out;
  };
  // An escape that is not % plus two hex digits stays as written, so in "%%41" the first % is kept
  // and %41 becomes A. Hex digits may be either case, and + is not turned into a space.
  const std::vector<Case> cases = {
      {"a%20b", "a b"}, {"%e4%B8%ad", "\xe4\xb8\xad"}, {"%", "%"},       {"%4", "%4"},
      {"%4g", "%4g"},   {"100%", "100%"},              {"%%41", "%A"},   {"+", "+"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::percent_decode(c.in), c.out);
  }
}

TEST(ExtValue, EncodesAndDecodesHeaderParameters) {
  // Encoding prefixes UTF-8'' with an empty language and escapes in uppercase hex. The punctuation
  // on the next line stays as is, while ' " % and ; are escaped.
  EXPECT_EQ(text::encode_ext_value("a b\xe4\xb8\xad.txt"), "UTF-8''a%20b%E4%B8%AD.txt");
  EXPECT_EQ(text::encode_ext_value("!#$&+-.^_`|~'\"%;"), "UTF-8''!#$&+-.^_`|~%27%22%25%3B");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Decoding matches the charset without regard to case and skips the language tag. It converts
  // ISO-8859-1 bytes to UTF-8, so 0xE9 becomes C3 A9. Other charsets, or text without both quotes,
  // give nullopt.
  const std::vector<Case> cases = {
      {"UTF-8''a%20b%E4%B8%AD.txt", "a b\xe4\xb8\xad.txt"},
      {"utf-8'en'x", "x"},
      {"ISO-8859-1''caf%E9", "caf\xc3\xa9"},
      {"windows-1252''x", std::nullopt},
      {"UTF-8'x", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::decode_ext_value(c.in), c.out);
  }
}

TEST(QuotedLiteral, WritesTextAsAQuotedLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"a/b.png", "'a/b.png'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {"中文/é.png", "'中文/é.png'"},
      {"\u0085\u00a0\u00ad\u200b\u2028\u3000\ufeff", "'\\x85\\xa0\\xad\\u200b\\u2028\\u3000\\ufeff'"},
      {"\U0001F600", "'\U0001F600'"},
      {"\U000E0001\U000F0000", "'\\U000e0001\\U000f0000'"},
      {"a\xff"
       "b\xc3",
       "'a\\xffb\\xc3'"},
      {"\xc0\xaf", "'\\xc0\\xaf'"},  // an overlong form is two bad bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::quoted_literal(c.in), c.out);
  }
}

}  // namespace
