#include "catalog/script_score.h"

#include <algorithm>
#include <array>

#include "catalog/text_case.h"

namespace nexadel::catalog {
namespace {

constexpr std::array<std::string_view, 18> kStopWords = {
    "el", "la", "los", "las", "un", "una", "de", "del", "al", "a", "en", "y", "o", "que", "por", "para", "con", "es",
};

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 32 || c == ',' || c == '.' || c == '?' || c == '!';
}

bool IsStopWord(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::vector<std::string> queryWords(std::string_view query) {
  const std::string lowered = UnicodeLower(query);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && IsSeparator(lowered[i])) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && !IsSeparator(lowered[i])) ++i;
    const std::string_view word = TrimUnicodeSpace(std::string_view(lowered).substr(start, i - start));
    if (word.size() <= 1 || IsStopWord(word)) continue;
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    words.emplace_back(word);
  }
  return words;
}

double scoreRecord(const std::vector<std::string>& words, const ScoredText& text) {
  double score = 0;
  for (const std::string& word : words) {
    if (Contains(text.name, word)) score += 5;
    if (Contains(text.description, word)) score += 3;
    if (Contains(text.relative_path, word)) score += 2;
    if (Contains(text.source_text, word)) score += 1;
  }
  return score;
}

}  // namespace nexadel::catalog
