#pragma once

#include <expected>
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

// The number in the program's form (integral values without a fraction).
std::string FormatNumber(double value);

// Strict parse of one JSON value: trailing data, comments and invalid UTF-8 fail.
std::expected<Json, std::string> ParseJson(std::string_view text);
std::expected<OrderedJson, std::string> ParseOrderedJson(std::string_view text);

// The members of a top-level JSON object as raw texts, in document order, each
// value compacted (white space outside strings removed). Fails when the text is
// not a single valid JSON object.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> RawMembers(std::string_view text);

// The JSON text without white space outside strings.
std::string CompactJson(std::string_view text);

}  // namespace nexadel
