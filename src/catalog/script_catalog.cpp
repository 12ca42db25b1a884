/*
 * Builds an in-memory catalog of scripts from a folder tree, then answers name lookups, text
 * searches and the question of which script a path belongs to. Load walks the tree, ReadRecord
 * turns a manifest and the start of its entry file into a record, Add stores that record with
 * lower-cased copies for matching, and Finish sorts the records and indexes their names. The name
 * index and the gram indexes refer to records by position in records_, so nothing may be added or
 * reordered after Finish. The gram indexes are built by the first search that needs them.
 */
#include "catalog/script_catalog.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "catalog/script_score.h"
#include "catalog/text_case.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/file_io.h"

namespace nexadel::catalog {
namespace fs = std::filesystem;

namespace {

// Limits the entry file only; the manifest is appended whole after this preview.
constexpr std::size_t kSourcePreviewBytes = 65536;
// Buckets of the gram indexes: enough that a record's grams fill only a small
// share of them (a source of a few kilobytes has a few thousand distinct grams).
constexpr unsigned kShortBucketBits = 14;
constexpr unsigned kSourceBucketBits = 16;
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kErrorRequired = "name, language y entry son obligatorios";
constexpr std::string_view kErrorEntryOutside = "entry sale de la carpeta del script";

// Exact names, tested at every depth below the root, so manifests under such folders are not
// visited. The root itself is not tested.
bool IsSkippedFolder(std::string_view name) { return name == ".git" || name == "node_modules" || name == "dist"; }

// Converts on every platform, unlike CleanSlashPath, which treats a backslash as a separator on
// Windows only.
std::string SlashSeparators(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The path without a trailing separator, so that lexical comparisons see no
// empty last component ("lib/" is "lib").
fs::path WithoutTrailingSeparator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // A bare root such as "/" has an empty filename too; the has_relative_path test leaves it as it
  // is.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// `path` relative to `base` with "/" separators; "" when it cannot be expressed.
std::string RelativeSlashPath(const fs::path& path, const fs::path& base) {
  // Works on the text of the paths without touching the disk: "/lib/a/run.py" against "/lib" gives
  // "a/run.py", and a folder against itself gives ".".
  const fs::path relative = WithoutTrailingSeparator(path).lexically_relative(WithoutTrailingSeparator(base));
  return relative.generic_string();
}

// The first bytes of a file; empty when it cannot be read.
std::string ReadPrefix(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  // An error here counts as "not a directory"; the open below then decides.
  if (fs::is_directory(path, ec)) return {};
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return {};
  // Grown as read: most scripts are a few KiB, and each record keeps its text
  // for the life of the process.
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < limit) {
    // The last read is shortened to what the limit still allows, so the result never exceeds
    // `limit`. A read of zero bytes means either the end or an error, which ferror tells apart
    // below.
    const std::size_t n = std::fread(buffer, 1, std::min(sizeof buffer, limit - bytes.size()), file);
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  // Must be asked before fclose. After a read error the part already read is dropped too.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return {};
  return bytes;
}

// Text members of the manifest: absent or null reads as "", any other type fails.
Result<std::string> TextMember(const Json& manifest, const char* key) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(ErrorKind::kInvalidArgument, std::string(key) + " debe ser un texto");
  // A text of white space alone becomes "" here, so ReadRecord treats it like a missing member.
  return std::string(TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

// An empty string stands for an absent member, while `parameters` stays unset when absent or null,
// so an empty object can still be told from none.
struct ManifestFields {
  std::string name, description, language, entry;
  std::optional<Json> parameters;
};

// Checks types only. Which members are required is left to ReadRecord, because a missing name can
// still be filled in from the folder.
Result<ManifestFields> DecodeManifest(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(ErrorKind::kInvalidArgument, parsed.error());
  if (!parsed->is_object()) return Fail(ErrorKind::kInvalidArgument, "el manifest debe ser un objeto JSON");
  ManifestFields fields;
  // The first member of a wrong type ends the decoding: "language": 3 fails with "language debe
  // ser un texto".
  for (auto [key, target] : {std::pair{"name", &fields.name}, std::pair{"description", &fields.description},
                             std::pair{"language", &fields.language}, std::pair{"entry", &fields.entry}}) {
    auto value = TextMember(*parsed, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  if (const auto it = parsed->find("parameters"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(ErrorKind::kInvalidArgument, "parameters debe ser un objeto");
    fields.parameters = std::move(*it);
  }
  return fields;
}

// A folder walk in name order, parents before children, without following links.
// The first listing error stops it.
using ManifestVisitor = std::function<void(const fs::path& manifest)>;

// Each folder is listed completely and sorted before anything in it is visited, so the outcome
// does not depend on the order in which the file system returns entries.
Result<void> WalkFolder(const fs::path& folder, const ManifestVisitor& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(SystemError("open", folder, ec));
  std::vector<std::pair<std::string, bool>> entries;  // name, is a real folder
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed increment is reported through `ec`; it is tested before `it` is used again and once
    // more after the loop.
    if (ec) break;
    std::error_code status_error;
    // symlink_status does not follow links, so a link to a folder is not entered and a cycle of
    // links cannot trap the walk. An entry whose status cannot be read counts as not a folder.
    const bool is_folder = it->symlink_status(status_error).type() == fs::file_type::directory;
    entries.emplace_back(PathText(it->path().filename()), is_folder && !status_error);
  }
  if (ec) return std::unexpected(SystemError("readdir", folder, ec));
  // Files and folders share one order: beside folders "a" and "z", the walk takes "a", then
  // manifest.json, then "z". This matters because Load keeps the first of two scripts with the
  // same name.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_folder] : entries) {
    if (is_folder) {
      if (IsSkippedFolder(name)) continue;
      // An error deep in the tree passes up through every level and ends the whole walk.
      if (auto walked = WalkFolder(folder / PathFromText(name), visit); !walked) return walked;
    } else if (name == kManifestName) {
      visit(folder / PathFromText(name));
    }
  }
  return {};
}

// The root used for the records: absolute, so that the executor can start a script
// in its own folder whatever the working directory was.
fs::path AbsoluteRoot(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  return WithoutTrailingSeparator(ec ? root : absolute);
}

// The path mentions the folder as whole components: "/folder/" inside it,
// "/folder" at its end, or "folder/" at its start. Case-sensitive.
bool PathMentionsFolder(std::string_view path, std::string_view folder) {
  // The separators are part of the search text, so "lib/a" is found in "/x/lib/a/run.py" but not
  // in "/x/lib/ab/run.py". Dropping the last character gives the test for the end of the path,
  // dropping the first the test for its start.
  const std::string inner = "/" + std::string(folder) + "/";
  if (path.find(inner) != std::string_view::npos) return true;
  if (path.ends_with(std::string_view(inner).substr(0, inner.size() - 1))) return true;
  return path.starts_with(std::string_view(inner).substr(1));
}

}  // namespace

// Resolves ".", ".." and doubled slashes on the text alone: "a/./b//../c" becomes "a/c", "/../x"
// becomes "/x", and "../x" stays as it is.
std::string CleanSlashPath(std::string_view path) {
  std::string text(path);
#ifdef _WIN32
  text = SlashSeparators(std::move(text));
#endif
  const bool rooted = text.starts_with('/');
  // These views point into `text`, which must stay unchanged until the result is joined.
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the component before it unless that is itself a kept "..". With nothing to
      // cancel, it is kept in a relative path and dropped in a rooted one, since there is nothing
      // above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  // Paths whose components all cancel, such as "a/..", and the empty path become ".".
  return cleaned.empty() ? "." : cleaned;
}

// Judged on the path text, so the entry file need not exist. "src/../run.py" cleans to "run.py"
// and passes; "a/../../b" cleans to "../b" and fails.
bool EntryInsideDirectory(const fs::path& directory, std::string_view entry) {
  const std::string cleaned = CleanSlashPath(entry);
  const fs::path entry_path(cleaned);
  // All three are asked because on Windows "C:run.py" has a root name and "/run.py" a root
  // directory without either being absolute. Joining such a path could replace `directory` instead
  // of extending it.
  if (entry_path.has_root_name() || entry_path.has_root_directory() || entry_path.is_absolute()) return false;
  if (cleaned == ".." || cleaned.starts_with("../")) return false;
  // Tested again on the joined path; an empty result means no relative form exists and counts as
  // outside.
  const std::string relative = RelativeSlashPath(directory / entry_path, directory);
  return !relative.empty() && relative != ".." && !relative.starts_with("../");
}

namespace {

// ReadScriptRecord, also telling how long the entry preview at the start of the
// source text is.
Result<ScriptRecord> ReadRecord(const fs::path& root, const fs::path& manifest_path, std::size_t& preview_size) {
  // A manifest that cannot be read or decoded fails the record, but an unreadable entry file does
  // not: its preview is then empty.
  auto manifest_text = ReadWholeFile(manifest_path);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto fields = DecodeManifest(*manifest_text);
  if (!fields) return std::unexpected(fields.error());

  ScriptRecord record;
  record.DirectoryPath = manifest_path.parent_path();
  const std::string relative_directory = SlashSeparators(RelativeSlashPath(record.DirectoryPath, root));
  // The first component only: "group/tool" gives "group". A manifest directly in the root gives
  // ".", which ScriptNameForPath passes over.
  record.FolderName = relative_directory.substr(0, relative_directory.find('/'));

  record.Name = fields->name.empty() ? record.FolderName : fields->name;
  record.Description = std::move(fields->description);
  record.Language = std::move(fields->language);
  record.Entry = std::move(fields->entry);
  if (record.Name.empty() || record.Language.empty() || record.Entry.empty()) {
    return Fail(ErrorKind::kInvalidArgument, std::string(kErrorRequired));
  }
  // Comes before the entry path is built and read, so a rejected entry is never opened.
  if (!EntryInsideDirectory(record.DirectoryPath, record.Entry))
    return Fail(ErrorKind::kInvalidArgument, std::string(kErrorEntryOutside));

  record.EntryPath = record.DirectoryPath / PathFromText(CleanSlashPath(record.Entry));
  record.RelativePath = RelativeSlashPath(record.EntryPath, root);
  if (record.RelativePath.empty()) record.RelativePath = relative_directory + "/" + SlashSeparators(record.Entry);
  record.Parameters = std::move(fields->parameters);

  record.SourceText = ReadPrefix(record.EntryPath, kSourcePreviewBytes);
  // Taken before the manifest is appended, as Add needs it to split the text again. With a preview
  // of 120 bytes, the line feed is at offset 120 and the manifest starts at 121.
  preview_size = record.SourceText.size();
  record.SourceText += '\n';
  record.SourceText += *manifest_text;
  return record;
}

}  // namespace

Result<ScriptRecord> ReadScriptRecord(const fs::path& root, const fs::path& manifest_path) {
  std::size_t preview_size = 0;
  return ReadRecord(root, manifest_path, preview_size);
}

// A missing, non-text or blank "script" gives "", which FindScriptArgument reports as a missing
// argument.
std::string ScriptNameArgument(const Json& arguments) {
  const auto it = arguments.find("script");
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

// The pointer leads into the catalog's own records, so the catalog must outlive its use.
Result<const ScriptRecord*> FindScriptArgument(const ScriptCatalog& catalog, const Json& arguments) {
  const std::string name = ScriptNameArgument(arguments);
  if (name.empty()) return Fail(ErrorKind::kInvalidArgument, "script es requerido");
  const ScriptRecord* record = catalog.Find(name);
  if (record == nullptr) return Fail(ErrorKind::kNotFound, "script no encontrado: " + name);
  return record;
}

ScriptCatalog Load(const fs::path& root) {
  ScriptCatalog catalog;
  if (TrimUnicodeSpace(root.string()).empty()) return catalog;

  const fs::path walk_root = AbsoluteRoot(root);
  std::error_code ec;
  const fs::file_status root_status = fs::status(walk_root, ec);
  // Starts as success, so a root that exists but is not a folder gives an empty catalog without a
  // log line.
  Result<void> walked;
  if (ec) {
    walked = std::unexpected(SystemError("lstat", root, ec));
  } else if (fs::is_directory(root_status)) {
    std::unordered_set<std::string> taken;
    walked = WalkFolder(walk_root, [&](const fs::path& manifest) {
      std::size_t preview_size = 0;
      auto record = ReadRecord(walk_root, manifest, preview_size);
      if (!record) {
        LogLine("manifest omitido " + manifest.string() + ": " + record.error().message);
        return;
      }
      // Names are compared in lower case, so "Resize" and "resize" collide; the first in walk
      // order stays, since Find can return only one record for a name.
      if (!taken.insert(UnicodeLower(record->Name)).second) {
        LogLine("script duplicado: " + record->Name);
        return;
      }
      // Worked out in a statement of its own because the next one moves the record away.
      std::string relative_directory = SlashSeparators(RelativeSlashPath(record->DirectoryPath, walk_root));
      catalog.Add(std::move(*record), std::move(relative_directory), preview_size);
    });
  }
  // Records added before the failure are dropped as well: callers get the full library or an empty
  // catalog, not a part of one.
  if (!walked) {
    LogLine("library no indexada " + root.string() + ": " + walked.error().message);
    return ScriptCatalog();
  }
  catalog.Finish();
  return catalog;
}

// Find does not see the new record until Finish has run.
void ScriptCatalog::Add(ScriptRecord record, std::string relative_directory, std::size_t preview_size) {
  Indexed indexed;
  indexed.lower_name = UnicodeLower(record.Name);
  indexed.lower_description = UnicodeLower(record.Description);
  indexed.lower_relative_path = UnicodeLower(record.RelativePath);
  // Lower-cased in two parts to learn where the manifest begins; the line feed
  // between them is ASCII, so the result is that of lower-casing the whole.
  const std::string_view source(record.SourceText);
  indexed.lower_source_text = UnicodeLower(source.substr(0, preview_size));
  indexed.lower_source_text += '\n';
  // Lower-casing can change the number of bytes, so the offset is measured in the lowered text
  // rather than taken from preview_size.
  indexed.manifest_offset = indexed.lower_source_text.size();
  // The +1 skips the line feed, already added above. The min keeps substr from throwing when the
  // text ends before that point.
  indexed.lower_source_text += UnicodeLower(source.substr(std::min(preview_size + 1, source.size())));
  indexed.relative_directory = std::move(relative_directory);
  // Moved last, because `source` is a view into this record's text.
  indexed.record = std::move(record);
  records_.push_back(std::move(indexed));
}

void ScriptCatalog::Finish() {
  // Sorting must come before the index is filled, since the index stores the positions that result
  // from it.
  std::sort(records_.begin(), records_.end(),
            [](const Indexed& a, const Indexed& b) { return a.record.Name < b.record.Name; });
  by_lower_name_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) by_lower_name_.emplace(records_[i].lower_name, i);
}

// call_once lets concurrent searches share one build: later callers wait for it and then reuse it.
// Records added afterwards would not be in the indexes.
const ScriptCatalog::Grams& ScriptCatalog::BuiltGrams() const {
  std::call_once(grams_->built, [this] {
    grams_->short_grams = GramIndex(kShortBucketBits, records_.size());
    grams_->source_grams = GramIndex(kSourceBucketBits, records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const Indexed& indexed = records_[i];
      // Three texts share one index, so a candidate from it says only that some of them may hold
      // the word.
      for (const std::string* text : {&indexed.lower_name, &indexed.lower_description, &indexed.lower_relative_path}) {
        grams_->short_grams.Add(i, *text);
      }
      grams_->source_grams.Add(i, indexed.lower_source_text);
    }
  });
  return *grams_;
}

// Trims and lower-cases the name to match the stored keys, so " Resize " finds "resize". The
// pointer holds only while records_ is unchanged.
const ScriptRecord* ScriptCatalog::Find(std::string_view name) const {
  const auto it = by_lower_name_.find(UnicodeLower(TrimUnicodeSpace(name)));
  return it == by_lower_name_.end() ? nullptr : &records_[it->second].record;
}

std::vector<SearchHit> ScriptCatalog::Search(std::string_view query) const {
  const auto to_hit = [](const ScriptRecord& record, double score) {
    return SearchHit{record.Name, record.Description, record.Language, record.RelativePath, score};
  };
  // A query that is exactly a script's name returns that script alone, with no scoring and no need
  // for the gram indexes.
  if (const ScriptRecord* exact = Find(query)) return {to_hit(*exact, kExactNameScore)};

  const std::vector<std::string> words = queryWords(query);
  if (words.empty()) return {};
  // Score first and copy the texts of the hits only once they are in order.
  // The gram indexes only skip tests that would fail: the score is scoreRecord's.
  const Grams& grams = BuiltGrams();
  std::vector<std::vector<std::uint64_t>> short_candidates, source_candidates;
  for (const std::string& word : words) {
    // One candidate set per word, at the same position as the word, so the loop below can pair
    // them by `w`.
    short_candidates.push_back(grams.short_grams.Candidates(word));
    source_candidates.push_back(grams.source_grams.Candidates(word));
  }
  std::vector<std::pair<double, const ScriptRecord*>> scored;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Indexed& indexed = records_[i];
    double score = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      const bool in_short = HasRecord(short_candidates[w], i);
      const bool in_source = HasRecord(source_candidates[w], i);
      if (!in_short && !in_source) continue;
      const std::string_view none;
      // A text whose index rules the word out is passed as empty, which spares searching it. Word
      // scores add up, so a record need not match every word.
      score += scoreWord(words[w], {in_short ? indexed.lower_name : none, in_short ? indexed.lower_description : none,
                                    in_short ? indexed.lower_relative_path : none,
                                    in_source ? indexed.lower_source_text : none, indexed.manifest_offset});
    }
    if (score > 0) scored.emplace_back(score, &indexed.record);
  }
  // Equal scores are ordered by name, because std::sort alone gives ties no fixed order.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->Name < b.second->Name;
  });
  std::vector<SearchHit> hits;
  hits.reserve(scored.size());
  for (const auto& [score, record] : scored) hits.push_back(to_hit(*record, score));
  return hits;
}

// With scripts in "group/a" and "group/a/b", the path "x/group/a/b/run.py" mentions both folders
// and goes to the second, whose folder text is longer.
std::string ScriptCatalog::ScriptNameForPath(std::string_view path) const {
  const std::string slashed = SlashSeparators(std::string(path));
  // The script whose own folder holds the file: the longest folder mentioned wins.
  const Indexed* best = nullptr;
  for (const Indexed& indexed : records_) {
    const std::string& folder = indexed.relative_directory;
    if (folder.empty() || folder == "." || !PathMentionsFolder(slashed, folder)) continue;
    if (best == nullptr || folder.size() > best->relative_directory.size()) best = &indexed;
  }
  if (best != nullptr) return best->record.Name;
  // A file outside every script folder (a shared helper of a group, say) goes to
  // the first script of the top folder it lies in.
  for (const Indexed& indexed : records_) {
    const std::string& folder = indexed.record.FolderName;
    if (folder.empty() || folder == "." || !PathMentionsFolder(slashed, folder)) continue;
    // The strict comparison leaves ties with the earlier record. For "group/util.py" and scripts
    // Alpha and Beta under "group", the answer is Alpha, as records_ is sorted by name.
    if (best == nullptr || folder.size() > best->record.FolderName.size()) best = &indexed;
  }
  return best == nullptr ? std::string() : best->record.Name;
}

// The names come in the order Finish gave the records, which compares bytes, so "Zip" precedes
// "add".
std::vector<std::string> ScriptCatalog::Names() const {
  std::vector<std::string> names;
  names.reserve(records_.size());
  for (const Indexed& indexed : records_) names.push_back(indexed.record.Name);
  return names;
}

}  // namespace nexadel::catalog
