#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace nexadel::catalog {

// One catalogued script, read from its "manifest.json". Text values are trimmed.
struct ScriptRecord {
  std::string Name;         // the manifest's "name", or FolderName when that is empty
  std::string Description;  // the manifest's "description"
  std::string Language;     // the manifest's "language" as written (trimmed)
  std::string Entry;        // the manifest's "entry" as written (trimmed)
  std::filesystem::path DirectoryPath;  // the folder that holds the manifest
  std::filesystem::path EntryPath;      // DirectoryPath joined with the cleaned entry
  std::string RelativePath;  // EntryPath relative to the library root, "/" separators
  // First component of the manifest folder relative to the library root ("files" for
  // "files/file_copy"), "." for a manifest in the root itself.
  std::string FolderName;
  // The first 65,536 bytes of the entry file, a line feed, then the manifest text.
  // Only searched.
  std::string SourceText;
  std::optional<Json> Parameters;  // the manifest's "parameters" object, when present
};

}  // namespace nexadel::catalog
