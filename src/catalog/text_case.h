#pragma once

#include <string>
#include <string_view>

namespace nexadel::catalog {

// The small letter of one code point under Unicode simple case mapping, for the
// scripts a library is written in: Latin (with Latin-1 Supplement, Extended-A,
// Extended-B and Extended Additional), Greek, Cyrillic and Armenian, plus the
// full-width Latin letters. Other code points come back unchanged.
char32_t LowerRune(char32_t rune);

// The text with every letter lower-cased as LowerRune does. Bytes that are not
// valid UTF-8 are copied unchanged.
std::string UnicodeLower(std::string_view text);

// The text without leading and trailing Unicode white space (ASCII white space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace nexadel::catalog
