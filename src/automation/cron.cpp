/*
 * Decides whether a five-field schedule expression matches a given local minute, working on views
 * of the text and keeping no state between calls. `Matches` splits the expression at white space
 * and hands each field, with the clock value and the field's range, to `FieldMatches`. That tries
 * the comma-separated elements through `PartMatches`, which turns an element into inclusive bounds
 * and an optional step. Text that fails to parse yields no match instead of an error, so a caller
 * cannot tell a bad expression from one that is not due.
 */
#include "automation/cron.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/strings.h"

namespace nexadel::automation {
namespace {

// A decimal integer with an optional leading plus sign, nothing else around it.
std::optional<std::int64_t> DecimalInteger(std::string_view text) {
  // `from_chars` accepts no plus sign, so it is taken off first; a lone "+" then fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "5x" fails, as does a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Length of the white-space character at text[at] (ASCII or Unicode space), or 0.
std::size_t SpaceLength(std::string_view text, std::size_t at) {
  if (IsSpace(text[at])) return 1;
  // Reading past the end gives 0, which equals no byte tested below, so a sequence cut short at
  // the end of the text is no space.
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned first = byte(at);
  if (first == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (first == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;    // U+1680
  if (first == 0xE2 && byte(at + 1) == 0x80) {
    const unsigned last = byte(at + 2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF)
      return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (first == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;  // U+205F
  if (first == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The fields between runs of white space.
std::vector<std::string_view> SplitAtBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t field_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t space = SpaceLength(text, at); space > 0) {
      // Nothing is added between adjacent blanks or before leading ones, so extra spacing does not
      // change the field count.
      if (at > field_start) fields.push_back(text.substr(field_start, at - field_start));
      at += space;
      field_start = at;
    } else {
      ++at;
    }
  }
  if (at > field_start) fields.push_back(text.substr(field_start, at - field_start));
  return fields;
}

// Both ends are inclusive. A reversed range such as "20-10" contains no value and so matches
// nothing.
struct Bounds {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The range a base names: the whole field for "*" or nothing, else "a" or "a-b".
std::optional<Bounds> BaseBounds(std::string_view base, int lowest, int highest) {
  if (base == "*" || base.empty()) return Bounds{lowest, highest};
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const auto dash = base.find('-', at);
    pieces.push_back(base.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  const auto start = DecimalInteger(pieces[0]);
  if (!start) return std::nullopt;
  if (pieces.size() != 2) return Bounds{*start, *start};
  const auto end = DecimalInteger(pieces[1]);
  if (!end) return std::nullopt;
  return Bounds{*start, *end};
}

}  // namespace

bool PartMatches(std::string_view part, int value, int lowest, int highest) {
  // An empty element, as between the commas of "1,,5", stands for the lowest value.
  if (part.empty()) return value == lowest;
  std::int64_t step = 1;
  std::string_view base = part;
  const auto slash = part.find('/');
  const bool stepped = slash != std::string_view::npos;
  if (stepped) {
    const auto given = DecimalInteger(part.substr(slash + 1));
    // Refusing steps below 1 also keeps the remainder below from dividing by zero.
    if (!given || *given < 1) return false;
    step = *given;
    base = part.substr(0, slash);
  }
  const auto bounds = BaseBounds(base, lowest, highest);
  if (!bounds || value < bounds->start || value > bounds->end) return false;
  if (base == "*" || stepped) return (value - lowest) % step == 0;
  return true;
}

bool FieldMatches(std::string_view field, int value, int lowest, int highest) {
  for (std::size_t at = 0;;) {
    const auto comma = field.find(',', at);
    const auto element = field.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (PartMatches(element, value, lowest, highest)) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma one empty element is still tested: "5," matches minute 5 and minute
    // 0.
    at = comma + 1;
  }
}

bool Matches(std::string_view expression, const platform::LocalTime& local) {
  const auto fields = SplitAtBlanks(expression);
  if (fields.size() != 5) return false;
  struct FieldRange {
    int value;
    int lowest;
    int highest;
  };
  const std::array<FieldRange, 5> ranges = {{
      {local.minute, 0, 59},
      {local.hour, 0, 23},
      {local.day, 1, 31},
      {local.month, 1, 12},
      {local.weekday, 0, 7},  // 7 is accepted as a bound but no day is 7: Sunday is 0 only
  }};
  // All five fields must match, day of month and weekday included: "0 9 13 * 5" matches only on a
  // Friday the 13th.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!FieldMatches(fields[i], ranges[i].value, ranges[i].lowest, ranges[i].highest)) return false;
  }
  return true;
}

// Converts on each call; `RunDue` converts its tick once and uses the other overload for all its
// records.
bool Matches(std::string_view expression, std::chrono::system_clock::time_point time) {
  return Matches(expression, platform::ToLocalTime(time));
}

}  // namespace nexadel::automation
