/*
 * Turns a free-text query into distinct lower-case words and scores a script's texts by substring
 * tests on them. GramIndex narrows that work beforehand: records are added by number, then a
 * word's byte groups pick the bit rows that are ANDed into a candidate set. Only the query is
 * lower-cased here, so scored and indexed texts must arrive lower-cased already.
 */
#include "catalog/script_score.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "catalog/text_case.h"

namespace nexadel::catalog {
namespace {

constexpr std::array<std::string_view, 18> kStopWords = {
    "el", "la", "los", "las", "un", "una", "de", "del", "al", "a", "en", "y", "o", "que", "por", "para", "con", "es",
};

bool IsSeparator(char c) {
  // Without the cast, bytes of 0x80 and above would be negative where char is signed, pass the <=
  // 32 test and split accented words.
  return static_cast<unsigned char>(c) <= 32 || c == ',' || c == '.' || c == '?' || c == '!';
}

bool IsStopWord(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool Contains(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;  // also keeps empty views (null data) away from memmem
  if (word.empty()) return true;
#if defined(__GLIBC__)
  // glibc's memmem skips ahead by byte pairs; far faster than a first-byte scan on
  // texts where the word's first letter is common.
  return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
#else
  return text.find(word) != std::string_view::npos;
#endif
}

}  // namespace

std::vector<std::string> queryWords(std::string_view query) {
  const std::string lowered = UnicodeLower(query);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && IsSeparator(lowered[i])) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && !IsSeparator(lowered[i])) ++i;
    // Spaces beyond ASCII, such as U+00A0, are not separators, so they are trimmed from the ends
    // of a piece here; one in the middle stays in the word.
    const std::string_view word = TrimUnicodeSpace(std::string_view(lowered).substr(start, i - start));
    // Size counts bytes, so "c" is dropped while "ñ", two bytes in UTF-8, is kept.
    if (word.size() <= 1 || IsStopWord(word)) continue;
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    words.emplace_back(word);
  }
  return words;
}

namespace {

bool SourceContains(const ScoredText& text, std::string_view word) {
  // Clamped so that substr cannot throw when the offset lies past the end of the text.
  const std::size_t split = std::min(text.manifest_offset, text.source_text.size());
  if (split == 0) return Contains(text.source_text, word);
  return Contains(text.source_text.substr(split), word) || Contains(text.source_text.substr(0, split), word);
}

}  // namespace

double scoreWord(std::string_view word, const ScoredText& text) {
  double score = 0;
  if (Contains(text.name, word)) score += 5;
  if (Contains(text.description, word)) score += 3;
  if (Contains(text.relative_path, word)) score += 2;
  if (SourceContains(text, word)) score += 1;
  return score;
}

double scoreRecord(const std::vector<std::string>& words, const ScoredText& text) {
  double score = 0;
  for (const std::string& word : words) score += scoreWord(word, text);
  return score;
}

namespace {

// The byte group of `size` bytes at `i`, tagged with its size so that groups of
// different sizes never share a key.
std::uint64_t Gram(std::string_view text, std::size_t i, std::size_t size) {
  // For "ab" the key runs 0x02, 0x0261, 0x026162; the longest group fills five of the eight bytes.
  std::uint64_t key = size;
  for (std::size_t k = 0; k < size; ++k) key = (key << 8) | static_cast<unsigned char>(text[i + k]);
  return key;
}

// The groups a word is tested by: its quadruples, or for shorter words the word itself.
constexpr std::size_t kLongestGram = 4;

}  // namespace

// Rows round up to whole 64-bit words, so 65 records take 2 words per bucket. bucket_bits must lie
// between 1 and 63, because a shift by 64 is undefined.
GramIndex::GramIndex(unsigned bucket_bits, std::size_t records)
    : shift_(64 - bucket_bits), row_words_((records + 63) / 64), rows_((std::size_t{1} << bucket_bits) * row_words_) {}

std::size_t GramIndex::bucket(std::uint64_t gram) const {
  return static_cast<std::size_t>((gram * 0x9E3779B97F4A7C15ull) >> shift_);
}

void GramIndex::set(std::size_t bucket, std::size_t record) {
  rows_[bucket * row_words_ + record / 64] |= std::uint64_t{1} << (record % 64);
}

void GramIndex::Add(std::size_t record, std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    // "abcd" sets the bits of ab, abc, abcd, bc, bcd and cd, so a lookup finds words of two or
    // three bytes as well as quadruples.
    for (std::size_t size = 2; size <= kLongestGram && i + size <= text.size(); ++size) {
      set(bucket(Gram(text, i, size)), record);
    }
  }
}

std::vector<std::uint64_t> GramIndex::Candidates(std::string_view word) const {
  // Every record starts as a candidate, and a word under two bytes has no group to exclude one by.
  std::vector<std::uint64_t> candidates(row_words_, ~std::uint64_t{0});
  const auto keep = [&](std::uint64_t gram) {
    const std::uint64_t* row = &rows_[bucket(gram) * row_words_];
    for (std::size_t k = 0; k < row_words_; ++k) candidates[k] &= row[k];
  };
  if (word.size() < 2) return candidates;
  if (word.size() < kLongestGram) {
    keep(Gram(word, 0, word.size()));
  } else {
    // "files" is tested by "file" and "iles". Buckets shared by different groups can let an extra
    // record through but cannot drop one that holds the word.
    for (std::size_t i = 0; i + kLongestGram <= word.size(); ++i) keep(Gram(word, i, kLongestGram));
  }
  return candidates;
}

}  // namespace nexadel::catalog
