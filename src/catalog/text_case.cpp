/*
 * Lower-cases and trims UTF-8 text without using the locale. Each non-ASCII sequence is decoded to
 * a code point, mapped through constant tables and encoded again only if it changed. Decoding is
 * strict, and a failed decode is the signal to copy a byte as it stands or to stop trimming. There
 * is no shared mutable state, so the functions can run on several threads at once.
 */
#include "catalog/text_case.h"

#include <cstdint>

namespace nexadel::catalog {
namespace {

// Both ends are inclusive. Capital and small letters alternate inside a range, so the parity of
// the code point tells which one it is.
struct PairRange {
  char32_t first;
  char32_t last;
};

// Ranges where each capital at an even (or odd) code point is followed by its small letter.
constexpr PairRange kEvenPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x014A, 0x0177}, {0x0182, 0x0185}, {0x01A0, 0x01A5},
    {0x01DE, 0x01EF}, {0x01F8, 0x021F}, {0x0222, 0x0233}, {0x0246, 0x024F}, {0x0370, 0x0373},
    {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04D0, 0x052F}, {0x1E00, 0x1E95},
    {0x1EA0, 0x1EFF},
};
// Here the capitals are odd: U+0139 maps to U+013A, while U+013A is already small.
constexpr PairRange kOddPairs[] = {
    {0x0139, 0x0148}, {0x0179, 0x017E}, {0x01CD, 0x01DC}, {0x04C1, 0x04CE},
};

struct Single {
  char32_t upper;
  char32_t lower;
};

// Capitals whose small letter follows no range rule. Title-case digraphs are listed beside the
// capitals, so U+01C4 and U+01C5 both give U+01C6. The encoded length may change: U+212A takes
// three bytes and its "k" one, while U+023A takes two and U+2C65 three.
constexpr Single kSingles[] = {
    {0x0130, 0x0069}, {0x0178, 0x00FF}, {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0187, 0x0188},
    {0x0189, 0x0256}, {0x018A, 0x0257}, {0x018B, 0x018C}, {0x018E, 0x01DD}, {0x018F, 0x0259},
    {0x0190, 0x025B}, {0x0191, 0x0192}, {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269},
    {0x0197, 0x0268}, {0x0198, 0x0199}, {0x019C, 0x026F}, {0x019D, 0x0272}, {0x019F, 0x0275},
    {0x01A6, 0x0280}, {0x01A7, 0x01A8}, {0x01A9, 0x0283}, {0x01AC, 0x01AD}, {0x01AE, 0x0288},
    {0x01AF, 0x01B0}, {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B3, 0x01B4}, {0x01B5, 0x01B6},
    {0x01B7, 0x0292}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6},
    {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01F1, 0x01F3},
    {0x01F2, 0x01F3}, {0x01F4, 0x01F5}, {0x01F6, 0x0195}, {0x01F7, 0x01BF}, {0x0220, 0x019E},
    {0x023A, 0x2C65}, {0x023B, 0x023C}, {0x023D, 0x019A}, {0x023E, 0x2C66}, {0x0241, 0x0242},
    {0x0243, 0x0180}, {0x0244, 0x0289}, {0x0245, 0x028C}, {0x0376, 0x0377}, {0x037F, 0x03F3},
    {0x0386, 0x03AC}, {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE}, {0x03CF, 0x03D7},
    {0x03F4, 0x03B8}, {0x03F7, 0x03F8}, {0x03F9, 0x03F2}, {0x03FA, 0x03FB}, {0x03FD, 0x037B},
    {0x03FE, 0x037C}, {0x03FF, 0x037D}, {0x04C0, 0x04CF}, {0x1E9E, 0x00DF}, {0x2126, 0x03C9},
    {0x212A, 0x006B}, {0x212B, 0x00E5},
};

// An inclusive run of capitals whose small letters all lie the same distance above them.
struct OffsetRange {
  char32_t first;
  char32_t last;
  char32_t offset;
};

// The gaps are deliberate boundaries: U+00D7, the multiplication sign, sits between two Latin runs
// and must not be shifted.
constexpr OffsetRange kOffsets[] = {
    {0x0041, 0x005A, 0x20},  // A-Z
    {0x00C0, 0x00D6, 0x20},  // À-Ö
    {0x00D8, 0x00DE, 0x20},  // Ø-Þ
    {0x0388, 0x038A, 0x25},  // Έ-Ί
    {0x0391, 0x03A1, 0x20},  // Α-Ρ
    {0x03A3, 0x03AB, 0x20},  // Σ-Ϋ
    {0x0400, 0x040F, 0x50},  // Ѐ-Џ
    {0x0410, 0x042F, 0x20},  // А-Я
    {0x0531, 0x0556, 0x30},  // Armenian
    {0x2160, 0x216F, 0x10},  // Roman numerals
    {0x24B6, 0x24CF, 0x1A},  // circled letters
    {0xFF21, 0xFF3A, 0x20},  // full-width A-Z
};

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t& rune) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The smallest code point that needs this length. It rejects overlong forms: C1 81 would decode
  // to 0x41, which is below 0x80.
  char32_t min = 0;
  if (lead < 0x80) {
    rune = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps byte(k) within
  // bounds.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For "Ñ" (C3 91) the lead gives 3, then (3 << 6) | 0x11
    // makes 0xD1.
    rune = (rune << 6) | (byte(k) & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not valid in UTF-8 even when the bit pattern is well
  // formed.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

// The inverse of DecodeRune for valid code points. It does no checking of its own, so the caller
// must pass one that can be encoded: 0xF1 becomes C3 B1.
void EncodeRune(char32_t rune, std::string& out) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

}  // namespace

char32_t LowerRune(char32_t rune) {
  // ASCII is settled first, which spares the common case the table scans.
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + 0x20 : rune;
  for (const auto& range : kOffsets) {
    if (rune >= range.first && rune <= range.last) return rune + range.offset;
  }
  for (const auto& range : kEvenPairs) {
    // A code point inside a range is answered here even if it is already small, so it never
    // reaches the later tables. U+0100 gives U+0101, and U+0101 stays.
    if (rune >= range.first && rune <= range.last) return (rune % 2 == 0) ? rune + 1 : rune;
  }
  for (const auto& range : kOddPairs) {
    if (rune >= range.first && rune <= range.last) return (rune % 2 == 1) ? rune + 1 : rune;
  }
  for (const auto& single : kSingles) {
    if (single.upper == rune) return single.lower;
  }
  return rune;
}

std::string UnicodeLower(std::string_view text) {
  std::string out;
  // Only a starting size, since some small letters encode longer than their capitals.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead + 0x20) : static_cast<char>(lead);
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, i, rune);
    // Only one byte is passed over, so a valid sequence right after a stray byte is still
    // recognised.
    if (length == 0) {
      out += text[i];
      ++i;
      continue;
    }
    const char32_t lower = LowerRune(rune);
    if (lower == rune) {
      out.append(text.substr(i, length));
    } else {
      EncodeRune(lower, out);
    }
    i += length;
  }
  return out;
}

// The result is a view into the caller's buffer and must not outlive it. Invalid UTF-8 at either
// end stops the trimming on that side.
std::string_view TrimUnicodeSpace(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, 0, rune);
    if (length == 0 || !IsUnicodeSpace(rune)) break;
    text.remove_prefix(length);
  }
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, start, rune);
    // The decoded sequence must end exactly at the end of the text. For "a" followed by a stray
    // 0x80, the scan backs up to "a", whose length 1 leaves a byte over, so nothing is removed.
    if (length == 0 || start + length != text.size() || !IsUnicodeSpace(rune)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace nexadel::catalog
