/*
 * Decides which folder holds the library and fills the data folder's copy from the tree embedded
 * in the program. LocateLibrary only looks, while ExtractEmbeddedLibrary writes and may run after
 * the choice is made. So that the choice holds in that order, the copy's folder is judged by the
 * embedded tree as well as by the disk.
 */
#include "config/library_path.h"

#include <system_error>

#include "common/files.h"
#include "common/strings.h"
#include "platform/system.h"

namespace nexadel::config {
namespace fs = std::filesystem;

namespace {

// Folders of other tools that a library may hold; no script lives in them.
bool IsVendoredFolder(std::string_view name) { return name == ".git" || name == "node_modules" || name == "dist"; }

// DirectoryHasManifest over an embedded folder.
bool TreeHasManifest(const FileTree& tree, const std::string& folder) {
  // A folder that cannot be listed counts as having no manifest, and the search goes on in its
  // siblings; the walk over the disk gives up at an error instead.
  auto entries = tree.ListDir(folder);
  if (!entries) return false;
  for (const TreeEntry& entry : *entries) {
    if (!entry.is_dir && entry.name == "manifest.json") return true;
    if (entry.is_dir && !IsVendoredFolder(entry.name) && TreeHasManifest(tree, folder + "/" + entry.name)) return true;
  }
  return false;
}

}  // namespace

// Tests only that the folder exists, not that it holds a manifest. The executable's folder comes
// before the working directory, the reverse of LibraryCandidates.
fs::path PackageLibraryDirectory() {
  if (const fs::path exe_dir = platform::ExecutableDirectory(); !exe_dir.empty()) {
    if (DirectoryExists(exe_dir / "library")) return exe_dir / "library";
  }
  if (const fs::path cwd = platform::CurrentDirectory(); !cwd.empty()) {
    if (DirectoryExists(cwd / "library")) return cwd / "library";
  }
  return {};
}

std::vector<fs::path> LibraryCandidates(const fs::path& working_directory, const fs::path& executable_directory,
                                        const fs::path& data_directory) {
  std::vector<fs::path> candidates;
  for (const fs::path& base : {working_directory, executable_directory, data_directory}) {
    // Joining an empty base would give the relative path "library", which means the working
    // directory, so it is skipped.
    if (!base.empty()) candidates.push_back(base / "library");
  }
  return candidates;
}

bool DirectoryHasManifest(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return false;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) return false;
  // The walk ends at the first manifest: a library holds dozens of folders, and
  // every step of a walk is a round trip to the system (a slow one under Wine).
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // A symbolic link to a folder does not count as a folder. The iterator does not enter such
    // links by default, so a loop of links cannot trap the walk.
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (type_ec) return false;
    if (is_dir && IsVendoredFolder(name)) {
      // Without this call the loop's increment would descend into the folder. The continue still
      // runs that increment, which then moves to the next sibling.
      it.disable_recursion_pending();
      continue;
    }
    if (!is_dir && name == "manifest.json") return true;
  }
  return false;
}

namespace {

// Works depth first, creating each folder before its contents. The first error stops it and leaves
// what is already written; a later run adds the files still missing.
Result<void> ExtractFolder(const FileTree& embedded, const std::string& tree_path, const fs::path& target) {
  auto entries = embedded.ListDir(tree_path);
  if (!entries) return std::unexpected(entries.error());
  for (const TreeEntry& entry : *entries) {
    const std::string child = tree_path + "/" + entry.name;
    const fs::path destination = target / PathFromText(entry.name);
    if (entry.is_dir) {
      if (auto created = CreateDirectories(destination); !created) return created;
      if (auto copied = ExtractFolder(embedded, child, destination); !copied) return copied;
      continue;
    }
    auto bytes = embedded.ReadFile(child);
    if (!bytes) return std::unexpected(bytes.error());
    // Files that exist are never overwritten: the user's edits stay.
    if (auto created = CreateNewFile(destination, *bytes); !created) return std::unexpected(created.error());
  }
  return {};
}

}  // namespace

Result<void> ExtractEmbeddedLibrary(const fs::path& target, const FileTree& embedded) {
  // Comes before the test of the tree, so the target exists after success even when nothing is
  // embedded.
  if (auto created = CreateDirectories(target); !created) return created;
  if (!embedded.IsDir("library")) return {};
  return ExtractFolder(embedded, "library", target);
}

fs::path ChooseLibrary(const std::vector<fs::path>& candidates, const fs::path& copy, const FileTree& embedded) {
  for (const fs::path& candidate : candidates) {
    // Compares normalised text without touching the disk, since the copy may not exist yet:
    // "data/./library" matches "data/library".
    const bool is_copy = candidate.lexically_normal() == copy.lexically_normal();
    // On a first run the copy can be chosen while still empty, if no earlier candidate holds a
    // manifest. When the embedded tree has none, the copy is judged by its contents on disk.
    if ((is_copy && TreeHasManifest(embedded, "library")) || DirectoryHasManifest(candidate)) return candidate;
  }
  return copy;
}

LibraryPlace LocateLibrary(const fs::path& data_directory, const FileTree& embedded) {
  if (auto configured = Trim(platform::GetEnv("NEXADEL_LIBRARY").value_or("")); !configured.empty()) {
    // Taken without looking for a manifest, so a wrong setting is not replaced by another
    // candidate.
    return {.directory = PathFromText(configured), .copy = {}};
  }
  const fs::path copy = data_directory / "library";
  const auto candidates =
      LibraryCandidates(platform::CurrentDirectory(), platform::ExecutableDirectory(), data_directory);
  return {.directory = ChooseLibrary(candidates, copy, embedded), .copy = copy};
}

}  // namespace nexadel::config
