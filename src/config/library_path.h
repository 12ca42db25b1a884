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

// Resolves the library folder the catalog loads (see Load).
Result<std::filesystem::path> ResolveLibraryDirectory(const std::filesystem::path& data_directory,
                                                      const FileTree& embedded);

// Candidate folders in order of preference; a candidate whose base is unknown is left out.
std::vector<std::filesystem::path> LibraryCandidates(const std::filesystem::path& working_directory,
                                                     const std::filesystem::path& executable_directory,
                                                     const std::filesystem::path& data_directory);

// True when a "manifest.json" lies anywhere below the folder (".git", "node_modules"
// and "dist" sub-folders skipped); any error during the walk makes it false.
bool DirectoryHasManifest(const std::filesystem::path& root);

// Writes the embedded "library" tree into the target folder, never overwriting
// anything that already exists there.
Result<void> ExtractEmbeddedLibrary(const std::filesystem::path& target, const FileTree& embedded);

}  // namespace nexadel::config
