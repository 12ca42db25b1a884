#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nexadel {

// An entry of a folder listing.
struct TreeEntry {
  std::string name;
  bool is_dir = false;
};

// A read-only file tree addressed by "/"-separated relative paths: the trees
// compiled into the program, or a folder on disk (for on-disk overrides and tests).
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The bytes of a file; the error text names the path.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  // The entries of a folder in name order (byte order). "" or "." is the root.
  virtual Result<std::vector<TreeEntry>> ListDir(std::string_view path) const = 0;
  virtual bool IsDir(std::string_view path) const = 0;
};

// The trees compiled into the program.
const FileTree& EmbeddedTree();

// A folder on disk seen as a tree.
std::unique_ptr<FileTree> MakeDiskTree(std::filesystem::path root);

// A tree seen from one of its sub-folders (like fs.Sub).
std::unique_ptr<FileTree> MakeSubTree(const FileTree& parent, std::string prefix);

}  // namespace nexadel
