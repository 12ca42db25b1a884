/*
 * Turns JSON values into text and text into values, and also cuts up raw JSON text without
 * building values. Writing goes from Dump to ValueWriter, which walks the containers and hands
 * strings and other leaves to the Append functions. Parsing first refuses a byte order mark or too
 * deep nesting, then runs nlohmann's parser and returns any failure as a message. RawMembers
 * checks its text whole before it walks it, because the scanning helpers look only for quotes,
 * brackets and separators.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace nexadel {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // and the second-byte tests below never read past it.
  const auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the final 0,
  // as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && byte(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    // F4 90 would begin U+110000, past the last code point U+10FFFF.
    if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(s, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals: always escaped.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte is A8 for U+2028 and A9 for U+2029: the mask 0xFE accepts both, and the low
      // bit picks the code.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

void AppendIndent(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Scalars and empty containers: everything written without a nested value.
template <typename J>
void AppendLeaf(std::string& out, const J& value, const DumpOptions& options) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // Neither discarded nor binary values have a JSON form, so both are written as null.
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers do not pass through double, so 9007199254740993 keeps its last digit.
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, value.template get_ref<const std::string&>(), options.escape_html);
      return;
    case nlohmann::json::value_t::array:
      // Write sends containers here only when they are empty, so the brackets stay together even
      // in pretty-printed output.
      out += "[]";
      return;
    case nlohmann::json::value_t::object:
      out += "{}";
      return;
  }
}

// Written with an explicit stack of open containers rather than by recursion, so
// that the nesting of a value never bounds the thread's stack.
template <typename J>
class ValueWriter {
 public:
  // Both arguments are kept by reference and must outlive the writer; Dump's locals do.
  ValueWriter(std::string& out, const DumpOptions& options) : out_(out), options_(options) {}

  void Write(const J& root) {
    // For {"a":[1,2]} the loop writes '{', NextValue writes the key and returns the array, the
    // loop writes '[', and NextValue returns 1, then 2, then closes both containers and returns
    // null. A scalar root opens nothing, so the loop ends after one leaf.
    for (const J* value = &root; value != nullptr; value = NextValue()) {
      if ((value->is_array() || value->is_object()) && !value->empty()) {
        out_ += value->is_object() ? '{' : '[';
        open_.push_back({value->cbegin(), value->cend(), value->is_object()});
      } else {
        AppendLeaf(out_, *value, options_);
      }
    }
  }

 private:
  // The iterators point into the value being written, which must not change until Write returns.
  struct OpenContainer {
    typename J::const_iterator next;
    typename J::const_iterator end;
    bool object = false;
    bool first = true;
  };

  // Moves to the next member of the innermost open container, closing the ones
  // that are done; null when the whole value is written.
  const J* NextValue() {
    while (!open_.empty()) {
      OpenContainer& innermost = open_.back();
      // The number of open containers is the indent level of their members; the closing bracket
      // stands one level further out.
      const int depth = static_cast<int>(open_.size());
      if (innermost.next != innermost.end) {
        if (!innermost.first) out_ += ',';
        innermost.first = false;
        AppendIndent(out_, options_.indent, depth);
        if (innermost.object) {
          AppendString(out_, innermost.next.key(), options_.escape_html);
          out_ += options_.indent < 0 ? ":" : ": ";
        }
        const J* member = &*innermost.next;
        // The iterator moves on before the return because Write may push the member as a new
        // container, which can reallocate open_ and end the life of `innermost`. The member
        // pointer refers to the caller's value and is not affected.
        ++innermost.next;
        return member;
      }
      // Saved first, since pop_back destroys the entry `innermost` refers to.
      const bool object = innermost.object;
      open_.pop_back();
      AppendIndent(out_, options_.indent, depth - 1);
      out_ += object ? '}' : ']';
    }
    return nullptr;
  }

  std::string& out_;
  const DumpOptions& options_;
  std::vector<OpenContainer> open_;
};

// Skips white space from position i.
std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// End of the JSON string that starts at text[i] == '"'.
std::size_t StringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so \" does not end the string, while in "\\" the second
      // backslash is skipped and the last quote does.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// End of the JSON value that starts at text[i] (text known to be valid JSON).
std::size_t ValueEnd(std::string_view text, std::size_t i) {
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        // StringEnd gives the position after the closing quote; one less makes the loop's ++i land
        // there.
        i = StringEnd(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  // A number, true, false or null has no end mark of its own, so it runs to a separator, a closing
  // bracket, white space or the end of the text.
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i;
}

// True when arrays and objects open inside one another more than `limit` times
// (brackets inside strings do not count).
bool NestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i) - 1;
    } else if (c == '{' || c == '[') {
      // Exactly `limit` levels pass: with a limit of 2, [[1]] is accepted and [[[1]]] is not.
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // This text is not validated yet, so a stray closing bracket may come first; the guard on
      // depth keeps the unsigned counter from wrapping.
      --depth;
    }
  }
  return false;
}

// What ParseStrict refuses before the parser sees the text; nothing when it may go on.
std::optional<std::string> ProblemBeforeParsing(std::string_view text) {
  // The parser would skip a byte order mark; it is not JSON.
  if (text.starts_with(kByteOrderMark)) return std::string("JSON inválido");
  // The parser itself keeps its own stack on the heap, but nothing should have to
  // walk a value nested deeper than this.
  if (NestsDeeperThan(text, kMaxJsonDepth)) {
    return "JSON anidado a más de " + std::to_string(kMaxJsonDepth) + " niveles";
  }
  return std::nullopt;
}

template <typename J>
std::expected<J, std::string> ParseStrict(std::string_view text) {
  if (auto problem = ProblemBeforeParsing(text)) return std::unexpected(std::move(*problem));
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into the error text.
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("JSON inválido"));
  return value;
}

// Whether ParseStrict would take the text, without building its value: what
// fails is told as ParseStrict tells it.
std::expected<void, std::string> CheckStrict(std::string_view text) {
  if (auto problem = ProblemBeforeParsing(text)) return std::unexpected(std::move(*problem));
  if (!Json::accept(text.begin(), text.end())) return std::unexpected(std::string("JSON inválido"));
  return {};
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      // U+FFFD as its three UTF-8 bytes, one for each bad byte, so the result can outgrow the
      // space reserved.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Works through a list of source and destination pairs. Containers are created empty and their
// members queued, so the order of the work does not matter: each destination already exists when
// its turn comes.
Json CopyJson(const Json& value) {
  Json copy;
  struct PendingCopy {
    const Json* from;
    Json* to;  // stays valid: map nodes do not move, and each array is sized once
  };
  std::vector<PendingCopy> pending{{&value, &copy}};
  while (!pending.empty()) {
    // Copied out of the list before pop_back, as the pushes below may reallocate it.
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_object()) {
      *to = Json::object();
      // Indexing by the key inserts a null member, which is filled when its own pair is taken.
      for (auto it = from->begin(); it != from->end(); ++it) pending.push_back({&it.value(), &(*to)[it.key()]});
    } else if (from->is_array()) {
      *to = Json::array();
      auto& items = to->get_ref<Json::array_t&>();
      // Sized before any element's address is queued; growing the array later would leave queued
      // pointers dangling.
      items.resize(from->size());
      for (std::size_t i = 0; i < items.size(); ++i) pending.push_back({&(*from)[i], &items[i]});
    } else {
      *to = *from;
    }
  }
  return copy;
}

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // Large enough because the fixed form is used only from 1e-6 up to below 1e21, where the
  // shortest exact text stays under 30 characters.
  char buffer[64];
  const double magnitude = std::fabs(value);
  // 0.000001 stays in fixed form and 0.0000001 becomes 1e-7; 1e20 is written out in full and 1e21
  // becomes 1e+21. Zero is excluded so that it is not written with an exponent.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    // 1e-07 is written 1e-7.
    const auto e = text.find("e-0");
    // In "1e-07" the 'e' is at 1 and the size is 5, so the character at 3, the zero, goes. "1e-10"
    // has no "e-0" and stays whole.
    if (e != std::string::npos && text.size() == e + 4) text.erase(e + 2, 1);
    return text;
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, end);
  if (text == "-0") return "-0";
  return text;
}

std::string Dump(const Json& value, DumpOptions options) {
  std::string out;
  ValueWriter<Json>(out, options).Write(value);
  return out;
}

std::string Dump(const OrderedJson& value, DumpOptions options) {
  std::string out;
  ValueWriter<OrderedJson>(out, options).Write(value);
  return out;
}

std::expected<Json, std::string> ParseJson(std::string_view text) { return ParseStrict<Json>(text); }

std::expected<OrderedJson, std::string> ParseOrderedJson(std::string_view text) {
  return ParseStrict<OrderedJson>(text);
}

// Copies strings untouched, so {"a b" : 1} becomes {"a b":1}. It does not validate: separate
// tokens such as 1 2 would run together as 12.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = StringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> StringLiteralText(std::string_view quoted) {
  // The size test matters because a lone quote is both the front and the back of its text.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
      quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  auto parsed = ParseJson(quoted);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

// Keys are decoded but values stay as text, so 1.0 is kept as written. A repeated key gives one
// entry for each appearance.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> RawMembers(std::string_view text) {
  // Checked whole, then walked: the walk below trusts the text to be JSON.
  if (auto checked = CheckStrict(text); !checked) return std::unexpected(std::move(checked.error()));
  std::size_t i = SkipSpace(text, 0);
  // Valid JSON that is not an object, such as [1], passes the check above and is refused here.
  if (i >= text.size() || text[i] != '{') return std::unexpected(std::string("no es un objeto JSON"));
  std::vector<std::pair<std::string, std::string>> members;
  ++i;  // past '{'
  while (true) {
    i = SkipSpace(text, i);
    // A '}' met here closes the outer object, since ValueEnd has already stepped over nested ones.
    if (i >= text.size() || text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t key_end = StringEnd(text, i);
    std::string key = StringLiteralText(text.substr(i, key_end - i)).value_or(std::string());
    // In valid JSON only white space can stand between a key and its ':', so one step past that
    // space is past the colon.
    i = SkipSpace(text, key_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    const std::size_t value_end = ValueEnd(text, i);
    members.emplace_back(std::move(key), CompactJson(text.substr(i, value_end - i)));
    // Leaves i just after the value, at white space, a ',' or the closing '}', which the top of
    // the loop handles.
    i = value_end;
  }
  return members;
}

}  // namespace nexadel
