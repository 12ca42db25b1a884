/*
 * Turns text of any bytes into one double-quoted literal with Go-style escapes. The loop decodes
 * one UTF-8 sequence at a time and then copies its bytes, writes a short escape or writes a hex
 * escape whose width depends on the code point. A decoded length of 0 signals an invalid byte,
 * which is escaped alone, so the loop moves on by one and loses no input. No state is kept between
 * calls.
 */
#include "plantillas/quote.h"

#include <cstdint>

namespace nexadel::plantillas {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, leading zeros included: 0x7F with 2 digits
// shifts by 4, then by 0, and gives "7f". Higher bits are dropped, so the caller must choose a
// width that fits.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Decodes the UTF-8 sequence at text[i]; the length is 0 when it is invalid.
struct Rune {
  std::uint32_t code = 0;
  std::size_t length = 0;
};

// Needs i < text.size(), because the lead byte is read unchecked. Later bytes go through
// `continuation`, whose bounds test comes first, so a sequence cut off by the end of the text is
// invalid instead of read past.
Rune DecodeRune(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two bytes. C3 B1
  // gives (3 << 6) | 0x31 = 0xF1.
  if (c >= 0xC2 && c <= 0xDF && continuation(i + 1)) {
    return {((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
    const std::uint32_t code = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    // Refuses values that fit in two bytes, such as E0 80 80, and the surrogate range.
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
    const std::uint32_t code = ((c & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
                               ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
    // The lead byte alone does not bound the value: F4 90 80 80 would give 0x110000.
    if (code < 0x10000 || code > 0x10FFFF) return {};
    return {code, 4};
  }
  return {};
}

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Code points that Go does not count as printable: C1 controls, the spaces other
// than U+0020, line and paragraph separators, format characters, private use and
// the non-characters. Unassigned code points are not tracked and print as they are.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool Printable(std::uint32_t code) {
  if (code < 0x20 || code == 0x7F) return false;
  if ((code & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (code >= range.first && code <= range.last) return false;
  }
  return true;
}

}  // namespace

std::string QuoteGo(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Rune rune = DecodeRune(text, i);
    if (rune.length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const std::uint32_t code = rune.code;
    // These cases must come before the Printable test: the quote and the backslash are printable
    // and would otherwise be copied bare.
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(code)) {
          out.append(text.substr(i, rune.length));
        } else if (code < 0x20 || code == 0x7F) {
          out += "\\x";
          AppendHex(out, code, 2);
        } else if (code < 0x10000) {
          out += "\\u";
          AppendHex(out, code, 4);
        } else {
          // Eight digits even though six would hold any code point: U+E0001 becomes \U000e0001.
          out += "\\U";
          AppendHex(out, code, 8);
        }
    }
    i += rune.length;
  }
  out += '"';
  return out;
}

}  // namespace nexadel::plantillas
