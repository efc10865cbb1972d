#include "web/json.h"

#include <gtest/gtest.h>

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
