#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nexadel::catalog {

// The words of a free-text query: lower-cased, split at control characters,
// spaces and ",.?!", without stop words, one-byte words and repeats, in order of
// first occurrence.
std::vector<std::string> queryWords(std::string_view query);

// The lower-cased texts of one script that a query is matched against.
struct ScoredText {
  std::string_view name;
  std::string_view description;
  std::string_view relative_path;
  std::string_view source_text;
  // Where the manifest part of the source text begins (after the entry preview
  // and its line feed); 0 when unknown. Words hold no line feeds, so a word is in
  // the source text exactly when it is in one of the two parts, and the shorter
  // manifest part, which holds most parameter names, is searched first.
  std::size_t manifest_offset = 0;
};

// Per word: 5 when it occurs in the name, 3 in the description, 2 in the relative
// path, 1 in the source text; the sum over all words.
double scoreRecord(const std::vector<std::string>& words, const ScoredText& text);

// The score of one word (at most 11).
double scoreWord(std::string_view word, const ScoredText& text);

// Which records may hold a word, for a linear scan that wants to skip substring
// tests bound to fail. Each text's byte pairs, triples and quadruples are hashed
// into buckets, and each bucket keeps one bit per record (a bit-sliced signature
// file). A word can occur in a record only if every quadruple of it (or, for a
// shorter word, the word itself) has the record's bit set, so one AND over a few
// bucket rows gives the candidates of all records at once. Candidates are then
// checked with the real substring tests, so rankings are exactly scoreRecord's.
class GramIndex {
 public:
  // `bucket_bits`: log2 of the number of buckets. `records`: how many records.
  GramIndex(unsigned bucket_bits, std::size_t records);
  GramIndex() : GramIndex(1, 0) {}

  void Add(std::size_t record, std::string_view text);

  // One bit per record (record i is bit i % 64 of word i / 64): set when the
  // record may contain the word.
  std::vector<std::uint64_t> Candidates(std::string_view word) const;

 private:
  std::size_t bucket(std::uint64_t gram) const;
  void set(std::size_t bucket, std::size_t record);

  unsigned shift_;
  std::size_t row_words_;  // 64-bit words per bucket row
  std::vector<std::uint64_t> rows_;
};

inline bool HasRecord(const std::vector<std::uint64_t>& candidates, std::size_t record) {
  return (candidates[record / 64] >> (record % 64)) & 1;
}

}  // namespace nexadel::catalog
