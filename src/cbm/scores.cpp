/*
 * Turns a code index search result into a map from file path to accumulated score. FileScores adds
 * the listed items first and then the rows of the "text" table to the same map, so a file named in
 * several places gets the sum. Paths go through ForwardSlashes before they become keys, which
 * merges both separator styles. The table helpers pass views into the text, which must outlive
 * them.
 */
#include "cbm/scores.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace nexadel::cbm {
namespace {

constexpr std::array<std::string_view, 4> kListKeys = {"results", "matches", "hits", "files"};
constexpr std::array<std::string_view, 4> kPathKeys = {"file", "file_path", "path", "rel_path"};
constexpr double kPathScore = 1.0;
constexpr double kObjectScore = 2.0;

std::string ForwardSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Keys are tried in the order of kPathKeys, so an empty or non-text "file" falls through to
// "file_path". The pointer refers into `item` and must not be used after that value changes or
// goes away.
const std::string* ObjectPath(const Json& item) {
  for (const auto key : kPathKeys) {
    const auto found = item.find(key);
    if (found != item.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      return &found->get_ref<const std::string&>();
    }
  }
  return nullptr;
}

// Counting '\r' as blank keeps the carriage return of a CRLF line end out of the last field.
bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlankChar(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlankChar(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` also visits the position after a final newline: "a\n" yields "a" and "", and empty text
  // yields one empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The column names of a table header "results: N  (cols: a b file c)"; empty when
// the line is no such header.
std::vector<std::string_view> ResultColumns(std::string_view line) {
  if (!line.starts_with("results:")) return {};
  const auto open = line.find("(cols:");
  if (open == std::string_view::npos) return {};
  const auto close = line.find(')', open);
  if (close == std::string_view::npos) return {};
  // 6 is the length of "(cols:", so the view starts right after the colon and ends before the
  // parenthesis.
  const auto inner = line.substr(open + 6, close - open - 6);
  return Fields(inner);
}

// The file of one table row. Only the file column may hold blanks, so any extra
// fields belong to it.
std::optional<std::string> RowFile(std::string_view line, std::size_t columns, std::size_t file_column) {
  const auto fields = Fields(line);
  if (fields.size() < columns) return std::nullopt;
  // With columns a, file, c and the row "x my file.cpp 7", four fields against three leave one
  // extra, so the file runs over fields 1 and 2. Cutting it from the line itself keeps the inner
  // blanks as written.
  const std::size_t extra = fields.size() - columns;
  const char* begin = fields[file_column].data();
  const char* end = fields[file_column + extra].data() + fields[file_column + extra].size();
  return std::string(begin, end);
}

// The plain-text table the code index program answers in compact mode: a header
// line naming the columns, then one indented row per hit until the next section.
void ScoreResultTable(std::string_view text, std::map<std::string, double>& scores) {
  const auto lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto columns = ResultColumns(lines[i]);
    // columns.size() stands for "no file column"; a line that is no header has zero columns and is
    // skipped by the same test.
    std::size_t file_column = columns.size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c] == "file") file_column = c;
    }
    if (file_column == columns.size()) continue;
    for (std::size_t r = i + 1; r < lines.size(); ++r) {
      const std::string_view row = lines[r];
      // An empty or unindented line ends the section. The outer loop passes over the rows again,
      // but they begin with a blank and so cannot match "results:".
      if (row.empty() || !IsBlankChar(row.front())) break;
      if (auto file = RowFile(row, columns.size(), file_column)) scores[ForwardSlashes(*file)] += kObjectScore;
    }
  }
}

}  // namespace

std::map<std::string, double> FileScores(const Json& result) {
  std::map<std::string, double> scores;
  if (!result.is_object()) return scores;
  for (const auto key : kListKeys) {
    const auto list = result.find(key);
    if (list == result.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (item.is_string()) {
        scores[ForwardSlashes(item.get<std::string>())] += kPathScore;
      } else if (item.is_object()) {
        if (const auto* path = ObjectPath(item)) scores[ForwardSlashes(*path)] += kObjectScore;
      }
    }
  }
  if (const auto text = result.find("text"); text != result.end() && text->is_string()) {
    ScoreResultTable(text->get_ref<const std::string&>(), scores);
  }
  return scores;
}

}  // namespace nexadel::cbm
