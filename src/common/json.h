#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nexadel {

// Objects built from dictionaries: members sorted by key in byte order.
using Json = nlohmann::json;
// Record types: members kept in the order they were declared.
using OrderedJson = nlohmann::ordered_json;

struct DumpOptions {
  // Write <, > and & as \u003c, \u003e, \u0026 (the default of the program's JSON).
  bool escape_html = true;
  // Negative: compact on one line. Otherwise pretty-printed with that many spaces.
  int indent = -1;
};

// JSON text in the program's form: compact, numbers as 8, 1000000000, 0.5, 1e-7,
// 1e+21; invalid UTF-8 in strings replaced by U+FFFD. Never throws.
std::string Dump(const Json& value, DumpOptions options = {});
std::string Dump(const OrderedJson& value, DumpOptions options = {});

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);
// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD, as
// Dump writes such bytes.
std::string ReplaceInvalidUtf8(std::string_view text);

// A deep copy made without recursion (nlohmann's copy recurses once per level).
Json CopyJson(const Json& value);

// The number in the program's form (integral values without a fraction).
std::string FormatNumber(double value);

// How deep arrays and objects may nest in parsed text. The parser, the writer
// above, CopyJson and nlohmann's destructor keep their stacks on the heap, but
// nlohmann's copies and comparisons recurse once per level (a copy takes 100 to
// 150 bytes of stack per level optimised, 1.6 to 3.2 KB under AddressSanitizer):
// code that holds values from outside moves them, or copies them with CopyJson.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Strict parse of one JSON value: trailing data, comments, invalid UTF-8, a byte
// order mark and nesting deeper than kMaxJsonDepth fail.
std::expected<Json, std::string> ParseJson(std::string_view text);
std::expected<OrderedJson, std::string> ParseOrderedJson(std::string_view text);

// The text of a JSON string literal from a document already parsed whole (a
// member's raw value or key); nothing when it is no string. Without an escape the
// text is what the quotes hold, which spares a parse.
std::optional<std::string> StringLiteralText(std::string_view quoted);

// The members of a top-level JSON object as raw texts, in document order, each
// value compacted (white space outside strings removed). Fails when the text is
// not a single valid JSON object.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> RawMembers(std::string_view text);

// The JSON text without white space outside strings.
std::string CompactJson(std::string_view text);

}  // namespace nexadel
