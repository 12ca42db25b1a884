#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_tree.h"

namespace nexadel::config {

// The library folder that ships beside the program: the executable's folder
// joined with "library", else the working directory's, else empty.
std::filesystem::path PackageLibraryDirectory();

// Where the library is, worked out without writing anything.
struct LibraryPlace {
  // The folder the catalog loads: NEXADEL_LIBRARY, else the first candidate
  // holding a manifest, else the copy.
  std::filesystem::path directory;
  // The data folder's "library", which receives the embedded library; empty when
  // NEXADEL_LIBRARY names the library (nothing is copied then).
  std::filesystem::path copy;
};
LibraryPlace LocateLibrary(const std::filesystem::path& data_directory, const FileTree& embedded);

// The first candidate holding a manifest, else the copy. The copy's own folder
// is judged as it will be once the embedded library is in it: it holds a manifest
// when the embedded library does, before the copy has been made.
std::filesystem::path ChooseLibrary(const std::vector<std::filesystem::path>& candidates,
                                    const std::filesystem::path& copy, const FileTree& embedded);

// Candidate folders in order of preference; a candidate whose base is unknown is left out.
std::vector<std::filesystem::path> LibraryCandidates(const std::filesystem::path& working_directory,
                                                     const std::filesystem::path& executable_directory,
                                                     const std::filesystem::path& data_directory);

// True when a "manifest.json" lies anywhere below the folder (".git", "node_modules"
// and "dist" sub-folders skipped); an error in the walk before one is found makes
// it false.
bool DirectoryHasManifest(const std::filesystem::path& root);

// Writes the embedded "library" tree into the target folder, never overwriting
// anything that already exists there.
Result<void> ExtractEmbeddedLibrary(const std::filesystem::path& target, const FileTree& embedded);

}  // namespace nexadel::config
