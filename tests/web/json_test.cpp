#include "web/json.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>

using app::web::dumps;
using app::web::parse_json;
using app::web::truthy;
using nlohmann::json;

TEST(Dumps, SortsMembersAndEscapesEverythingOutsideAscii) {
  json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"text", "é中😀"}, {"f", 45.0}};
  EXPECT_EQ(dumps(value),
            R"({"alpha":{"a":null,"b":true},"f":45.0,"text":"\u00e9\u4e2d\ud83d\ude00","zeta":1})");
}

TEST(Dumps, ReplacesInvalidUtf8InsteadOfThrowing) {
  EXPECT_EQ(dumps(json("a\xff"
                       "b")),
            R"("a\ufffdb")");
}

TEST(ParseJson, AcceptsJsonAndRefusesTheRest) {
  EXPECT_EQ(parse_json(R"({"a": [1, "x"]})"), json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(parse_json("null"), json(nullptr));
  for (const char* bad : {"", "{", "NaN", "[1,]", "'x'", "1e400", "\"\xff\""})
    EXPECT_FALSE(parse_json(bad)) << bad;
  // A NUL byte ends nothing: the text after it is not silently dropped.
  EXPECT_FALSE(parse_json(std::string_view("935\0[[[", 7)));
  EXPECT_FALSE(parse_json(std::string_view("{}\0", 3)));
}

TEST(ParseJson, NestingDeeperThanTheLimitDoesNotParse) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse_json(nested(app::web::MAX_JSON_DEPTH, "[", "]")));
  EXPECT_FALSE(parse_json(nested(app::web::MAX_JSON_DEPTH + 1, "[", "]")));
  EXPECT_TRUE(parse_json(nested(app::web::MAX_JSON_DEPTH, "{\"k\":", "}")));
  EXPECT_FALSE(parse_json(nested(app::web::MAX_JSON_DEPTH + 1, "{\"k\":", "}")));
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(parse_json(nested(200000, "[", "]")));
  EXPECT_TRUE(parse_json(nested(3, "[", "]"), 3));
  EXPECT_FALSE(parse_json(nested(4, "[", "]"), 3));
}

// The depth is counted outside strings only, and an escape never ends a string.
TEST(ParseJson, DepthIgnoresBracketsInsideStrings) {
  const std::string deep(app::web::MAX_JSON_DEPTH, '[');
  const std::string deep_close(app::web::MAX_JSON_DEPTH, ']');
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"[\"" + deep + "\"]", true},
      {"[\"\\\"" + deep + "{\"]", true},          // escaped quote, then brackets still inside
      {"[\"\\\\\", " + deep + deep_close + "]", false},  // escaped backslash ends the string
      {"{\"" + deep + "\": [\"}}}}\"]}", true},
      {"]]]]" + deep + "1" + deep_close, false},  // closers first do not make room
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses);
  }
}

// A long list of small objects parses whole (the callback parser took quadratic time here).
TEST(ParseJson, LongListOfSmallObjects) {
  constexpr std::size_t kItems = 200000;
  std::string text = "[";
  for (std::size_t i = 0; i < kItems; ++i) text += i ? ",{}" : "{}";
  text += "]";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), kItems);
  EXPECT_EQ(parsed->back(), json::object());
}

TEST(Truthy, FollowsTheClientValueRules) {
  struct Case {
    json value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0u, false},
      {0.0, false},
      {-0.0, false},
      {1, true},
      {-1, true},
      {0.5, true},
      {std::nan(""), true},
      {"", false},
      {"false", true},
      {"0", true},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {{{"a", 0}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}

// The reckoned cost of a tree is never below what parsing takes from the allocator, and not
// far above it, whatever the shape of the text.
TEST(JsonParseCost, BoundsTheMemoryOfTheParsedTree) {
  auto list_of = [](const std::string& item, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  std::string members = "{";
  for (int i = 0; i < 20000; ++i) members += (i ? ",\"key-" : "\"key-") + std::to_string(i) + "\":0";
  members += "}";
  const std::string long_text = "\"" + std::string(1000, 'x') + "\"";
  const std::vector<std::string> texts = {
      list_of("{}", 50000),
      list_of("[]", 50000),
      list_of("1", 50000),
      list_of("\"\"", 50000),
      list_of("\"a text longer than sixteen\"", 50000),
      list_of(R"({"id":"n1","title":"t","content":)" + long_text + "}", 2000),
      list_of(" { \"a\" : [ 1 , { } , \"\\\"\" ] } ", 20000),
      members,
  };
  for (const auto& text : texts) {
    const auto cost = app::web::json_parse_cost(text);
    EXPECT_TRUE(cost);
    if (!cost) continue;
    const auto before = mallinfo2().uordblks;
    auto parsed = parse_json(text);
    const auto taken = mallinfo2().uordblks - before;
    EXPECT_TRUE(parsed);
    if (taken == 0) GTEST_SKIP() << "the allocator does not report its use";
    EXPECT_GE(*cost, taken) << text.substr(0, 60);
    EXPECT_LE(*cost, taken * 2) << text.substr(0, 60);
  }
}

TEST(JsonParseCost, StringsEndAtTheirFirstUnescapedQuote) {
  using app::web::json_parse_cost;
  // Each text is a list of a 4-byte string (as written) and "y", and brackets inside strings
  // open nothing: all cost the same, within a depth of 1.
  const auto plain = json_parse_cost(R"(["abcd","y"])", 1);
  ASSERT_TRUE(plain);
  for (const char* text : {R"(["ab\\","y"])", R"(["a\\\\","y"])", R"(["ab\"","y"])", R"(["\\\"","y"])",
                           R"(["[[{{","y"])", R"(["\"[[","y"])"}) {
    EXPECT_EQ(json_parse_cost(text, 1), plain) << text;
  }
  // An escaped quote does not end the string, so the brackets after it stay inside it.
  EXPECT_TRUE(json_parse_cost(R"(["ab\",[[[["])", 1));
  EXPECT_TRUE(json_parse_cost(R"(["unterminated\)", 1));
}
