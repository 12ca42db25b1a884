#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/json.h"

namespace nexadel::toolspec {

// One published tool: name, description and the JSON Schema of its input.
struct ToolSpec {
  std::string Name;
  std::string Description;
  Json Arguments;
};

// The on-disk tool folder that replaces the three library tool files: the working
// directory's "tools" if it holds a file "search.json", else the executable folder's, else empty.
std::filesystem::path DirectoryBeside(const std::filesystem::path& working_directory,
                                      const std::filesystem::path& executable_directory);

// Loads and validates the three library tool specifications from the named files.
Result<std::vector<ToolSpec>> LoadNamed(const FileTree& tree, const std::vector<std::string>& names);

// The four template tool specifications from the embedded tools tree.
Result<std::vector<ToolSpec>> LoadPlantillas(const FileTree& tree);

}  // namespace nexadel::toolspec
