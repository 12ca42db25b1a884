/*
 * Pins down the exact text the JSON writer produces and what the parsers accept, since the tests
 * compare whole strings and error messages. Values go out through one writer, with options for
 * HTML escaping and indentation, and come in through a sorted parser, an order-keeping one, or a
 * splitter that returns each member's raw text. The parsers and the splitter share the nesting
 * limit and must agree on which texts are valid. Very deep values are built with the library's own
 * parser, which has no such limit.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace nexadel {
namespace {

// Whole numbers carry no decimal point, and exponents appear only from 1e21 up and below 0.000001.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself is already
// 9007199254740992 before it is written.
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
  // By bytes, "Z" (0x5A) comes before "a" (0x61), and "á" comes last because its UTF-8 form starts
  // with 0xC3.
  Json value{{"b", 1}, {"a", Json::array({true, nullptr})}, {"Z", "x"}, {"á", 2}};
  EXPECT_EQ(Dump(value), R"({"Z":"x","a":[true,null],"b":1,"á":2})");
  // The ordered type keeps the order of insertion, so "b" stays ahead of "a".
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Dump(ordered), R"({"b":1,"a":2})");
}

TEST(JsonTest, StringEscapingWithAndWithoutHtml) {
  // The last three bytes are U+2028, a line separator that is escaped in both modes; the option
  // affects only <, > and &.
  Json value = "<a href=\"x\">&\n\t\x01 \xe2\x80\xa8";
  EXPECT_EQ(Dump(value), R"("\u003ca href=\"x\"\u003e\u0026\n\t\u0001 \u2028")");
  EXPECT_EQ(Dump(value, {.escape_html = false}), R"("<a href=\"x\">&\n\t\u0001 \u2028")");
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape would otherwise take the "b" as another digit. The
  // lone 0xC3 at the end starts a two-byte sequence that never finishes, and becomes one
  // replacement character.
  Json value = std::string("a\xff" "b\xc3");
  EXPECT_EQ(Dump(value), R"("a\ufffdb\ufffd")");
}

TEST(JsonTest, IndentedOutputUsesTheGivenSpaces) {
  Json value{{"a", Json::array({1})}, {"b", Json::object()}};
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(Dump(value, {.indent = 2}), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

TEST(JsonTest, StrictParseRejectsTrailingDataAndBadText) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").has_value());
  // In turn: no value, a second value after the first, single quotes, a trailing comma, and a byte
  // that is not UTF-8.
  for (const char* bad : {"", "{} {}", "{'a':1}", "[1,]", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(ParseJson(bad).has_value()) << bad;
  }
}

// Gives the smallest valid text of a given depth: 2 gives "[[]]".
std::string NestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonTest, ParseRefusesNestingBeyondTheLimitAndAByteOrderMark) {
  EXPECT_TRUE(ParseJson(NestedArrays(kMaxJsonDepth)).has_value());
  EXPECT_TRUE(ParseOrderedJson(NestedArrays(kMaxJsonDepth)).has_value());
  // The object counts as a level too, so arrays exactly at the limit end up one level past it.
  const std::string too_deep = "{\"a\":" + NestedArrays(kMaxJsonDepth) + "}";
  EXPECT_EQ(ParseJson(too_deep).error(), "JSON anidado a más de 10000 niveles");
  EXPECT_FALSE(ParseOrderedJson(too_deep).has_value());
  EXPECT_FALSE(ParseJson(NestedArrays(100000)).has_value());
  // Brackets inside strings do not nest.
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\"]").has_value());
  // The mark is refused at the very start and also after a space, by the parser and the member
  // splitter alike.
  for (const char* text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", " \xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(ParseJson(text).has_value()) << text;
    EXPECT_FALSE(RawMembers(text).has_value()) << text;
  }
}

// A value nested far beyond the parse limit (built by nlohmann's own parser):
// writing, copying and destroying it must not recurse once per level.
TEST(JsonTest, DeepValuesAreWrittenAndCopiedWithoutRecursion) {
  // The text has no spare spaces and one key per object, so a correct writer gives back exactly
  // the input. The "<" shows that strings beside the deep part are still written as asked.
  const std::string text = "{\"a\":[" + NestedArrays(100000) + ",{\"b\":\"<\"}]}";
  const Json deep = Json::parse(text);
  EXPECT_EQ(Dump(deep, {.escape_html = false}), text);
  EXPECT_EQ(Dump(OrderedJson::parse(text), {.escape_html = false}), text);
  EXPECT_EQ(Dump(CopyJson(deep), {.escape_html = false}), text);
}

TEST(JsonTest, CopyJsonKeepsEveryValue) {
  // 18446744073709551615 is the largest unsigned 64-bit integer; a copy that went through a signed
  // integer or a double would change it.
  const Json value = Json::parse(R"({"b":[1,-2,3.5,"x",null,true,{},[]],"a":{"c":{"d":[[18446744073709551615]]}}})");
  EXPECT_EQ(CopyJson(value), value);
  EXPECT_EQ(CopyJson(Json(7)), Json(7));
}

TEST(JsonTest, InvalidUtf8IsFoundAndReplacedByteByByte) {
  struct Case {
    std::string text;
    std::string repaired;
  };
  // One replacement stands for each bad byte that cannot start or continue a sequence: the two
  // overlong bytes give two, the three surrogate bytes give three.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                                       // cut sequence
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) {
    // Valid text is exactly the text that repair leaves unchanged.
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.repaired) << c.text;
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.repaired) << c.text;
    // The same replacement as the writer's.
    EXPECT_EQ(ParseJson(Dump(Json(c.text)))->get<std::string>(), c.repaired) << c.text;
  }
}

TEST(JsonTest, RawMembersKeepTheWrittenValueTextCompacted) {
  // Number text is kept as written, so 1.50 does not become 1.5. Spaces go only outside strings,
  // and the escaped key is decoded to "id2".
  auto members = RawMembers(R"( { "id" : 1.50 , "x": { "y" : [ 1, "a b" ] }, "\u0069d2": null } )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0], (std::pair<std::string, std::string>{"id", "1.50"}));
  EXPECT_EQ((*members)[1], (std::pair<std::string, std::string>{"x", R"({"y":[1,"a b"]})"}));
  EXPECT_EQ((*members)[2].first, "id2");
  EXPECT_FALSE(RawMembers("[1]").has_value());
}

// RawMembers checks the text without building it: it must take exactly the texts
// the parser takes as an object, and fail the others with the parser's words.
TEST(JsonTest, RawMembersTakeWhatTheParserTakesAsAnObject) {
  // Valid objects, valid values of other kinds and broken texts are mixed on purpose; the expected
  // result for each comes from the parser, not from a table. The last one nests one level too
  // deep.
  const std::vector<std::string> texts = {
      R"({"a":1})", " {} ", "{\"a\":1} x", "{\"a\":1,}", "{\"a\":}", "{\"a\" 1}", "{a:1}", "{\"a\":1e999}",
      "{\"a\":-0.0e+2}", "{\"a\":\"\xff\"}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\t\"}", "{\"a\":1,\"a\":2}",
      "{\"a\":[1,{\"b\":null}]}", "[]", "null", "\"{}\"", "", "   ", "{", "}", "{}}", "{\"a\":01}",
      "{\"a\":tru}", "{\"a\":true}", "{/*c*/}", "{\"a\":1}\n", "\xEF\xBB\xBF{}", "{\"a\":" + NestedArrays(kMaxJsonDepth) + "}",
  };
  for (const std::string& text : texts) {
    const auto parsed = ParseJson(text);
    const auto members = RawMembers(text);
    EXPECT_EQ(members.has_value(), parsed && parsed->is_object()) << text;
    if (!parsed) {
      // The error texts are compared as well, so a change to the parser's messages has to show up
      // in the splitter too.
      EXPECT_EQ(members.error(), parsed.error()) << text;
    } else if (!parsed->is_object()) {
      EXPECT_EQ(members.error(), "no es un objeto JSON") << text;
    } else {
      // A repeated key is one member of the parsed value and two raw members.
      EXPECT_EQ(members->size(), parsed->size() + (text.find("\"a\":1,\"a\":2") != std::string::npos ? 1 : 0)) << text;
    }
  }
}

}  // namespace
}  // namespace nexadel
