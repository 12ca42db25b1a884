#pragma once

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
};

// Per word: 5 when it occurs in the name, 3 in the description, 2 in the relative
// path, 1 in the source text; the sum over all words.
double scoreRecord(const std::vector<std::string>& words, const ScoredText& text);

}  // namespace nexadel::catalog
