#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/script_record.h"
#include "catalog/script_score.h"
#include "common/error.h"
#include "common/json.h"

namespace nexadel::catalog {

// One ranked result of a catalog search.
struct SearchHit {
  std::string ScriptName;
  std::string Description;
  std::string Language;
  std::string RelativePath;
  double Score = 0;
};

// The score of a query that names a script exactly.
inline constexpr double kExactNameScore = 1e9;

// The loaded script library: one record per valid "manifest.json", sorted by
// name. Read-only once loaded, so any number of threads may query it.
class ScriptCatalog {
 public:
  ScriptCatalog() = default;  // empty

  // The record whose name equals the trimmed text in any letter case, or nullptr.
  const ScriptRecord* Find(std::string_view name) const;
  // The scripts ranked against a free-text query (possibly none).
  std::vector<SearchHit> Search(std::string_view query) const;
  // The script a file reported by the code index belongs to, or "".
  std::string ScriptNameForPath(std::string_view path) const;
  std::size_t Count() const { return records_.size(); }
  // Every name, in catalog order.
  std::vector<std::string> Names() const;

 private:
  friend ScriptCatalog Load(const std::filesystem::path& root);

  // A record with its lower-cased texts, computed once so searches do no case work.
  struct Indexed {
    ScriptRecord record;
    std::string lower_name;
    std::string lower_description;
    std::string lower_relative_path;
    std::string lower_source_text;
    std::size_t manifest_offset = 0;  // where the manifest begins in lower_source_text
    // The manifest's folder relative to the library root, "/" separators ("." for the root).
    std::string relative_directory;
  };

  // The gram indexes, built by the first search: start-up need not pay for them.
  struct Grams {
    std::once_flag built;
    GramIndex short_grams, source_grams;
  };

  void Add(ScriptRecord record, std::string relative_directory, std::size_t preview_size);
  void Finish();
  const Grams& BuiltGrams() const;

  std::vector<Indexed> records_;
  std::unordered_map<std::string, std::size_t> by_lower_name_;
  // Over the lower-cased texts of every record, in catalog order: the three short
  // ones together, and the source text.
  std::unique_ptr<Grams> grams_ = std::make_unique<Grams>();
};

// Walks the library folder and catalogs every valid manifest. Never fails: bad
// manifests are logged and left out; a walk error logs and yields an empty catalog.
ScriptCatalog Load(const std::filesystem::path& root);

// One manifest turned into a record; the error says why it was left out.
Result<ScriptRecord> ReadScriptRecord(const std::filesystem::path& root, const std::filesystem::path& manifest_path);

// Whether the cleaned entry stays inside the script folder (not absolute, no
// leading ".." component).
bool EntryInsideDirectory(const std::filesystem::path& directory, std::string_view entry);

// The trimmed text under "script" in a tool call's arguments; a missing or
// non-text value gives "".
std::string ScriptNameArgument(const Json& arguments);

// The script that a tool call's "script" argument names: kInvalidArgument "script
// es requerido" when the argument is blank, kNotFound "script no encontrado: NAME"
// when no script has that name.
Result<const ScriptRecord*> FindScriptArgument(const ScriptCatalog& catalog, const Json& arguments);

// The path with "." and ".." components resolved lexically and repeated
// separators folded ("" becomes ".").
std::string CleanSlashPath(std::string_view path);

}  // namespace nexadel::catalog
