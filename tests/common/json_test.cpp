#include "common/json.h"

#include <gtest/gtest.h>

namespace nexadel {
namespace {

TEST(JsonTest, NumbersAreWrittenInTheProgramsForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {8.0, "8"},          {1000000000.0, "1000000000"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {0.000001, "0.000001"},       {1e-7, "1e-7"},
      {0.1, "0.1"},        {-2.5, "-2.5"},               {123456789.125, "123456789.125"},
      {1.5e-10, "1.5e-10"}, {9007199254740993.0, "9007199254740992"}, {0.0, "0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Dump(Json(value)), text) << text;
}

TEST(JsonTest, ObjectsAreCompactWithMembersSortedByteWise) {
  Json value{{"b", 1}, {"a", Json::array({true, nullptr})}, {"Z", "x"}, {"á", 2}};
  EXPECT_EQ(Dump(value), R"({"Z":"x","a":[true,null],"b":1,"á":2})");
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Dump(ordered), R"({"b":1,"a":2})");
}

TEST(JsonTest, StringEscapingWithAndWithoutHtml) {
  Json value = "<a href=\"x\">&\n\t\x01 \xe2\x80\xa8";
  EXPECT_EQ(Dump(value), R"("\u003ca href=\"x\"\u003e\u0026\n\t\u0001 \u2028")");
  EXPECT_EQ(Dump(value, {.escape_html = false}), R"("<a href=\"x\">&\n\t\u0001 \u2028")");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  Json value = std::string("a\xff" "b\xc3");
  EXPECT_EQ(Dump(value), R"("a\ufffdb\ufffd")");
}

TEST(JsonTest, IndentedOutputUsesTheGivenSpaces) {
  Json value{{"a", Json::array({1})}, {"b", Json::object()}};
  EXPECT_EQ(Dump(value, {.indent = 2}), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(JsonTest, StrictParseRejectsTrailingDataAndBadText) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").has_value());
  for (const char* bad : {"", "{} {}", "{'a':1}", "[1,]", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
}

TEST(JsonTest, RawMembersKeepTheWrittenValueTextCompacted) {
  auto members = RawMembers(R"( { "id" : 1.50 , "x": { "y" : [ 1, "a b" ] }, "\u0069d2": null } )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0], (std::pair<std::string, std::string>{"id", "1.50"}));
  EXPECT_EQ((*members)[1], (std::pair<std::string, std::string>{"x", R"({"y":[1,"a b"]})"}));
  EXPECT_EQ((*members)[2].first, "id2");
  EXPECT_FALSE(RawMembers("[1]").has_value());
}

}  // namespace
}  // namespace nexadel
