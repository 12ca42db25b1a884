/*
 * Reads files and lists folders in the same way from the embedded table, a folder on disk or a
 * part of another tree. Paths are first normalised by CleanPath, so "", "." and "./" all name the
 * root. The embedded table has no folder entries: a folder is found through the prefix its files
 * share, which relies on the table being sorted by path in byte order. SubFileTree holds no files
 * and forwards each call to its parent with the prefix in front.
 */
#include "common/file_tree.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "common/embedded_files.h"
#include "common/files.h"

namespace nexadel {
namespace {

// For example, "./a/b/" becomes "a/b", the form in which the embedded table and Join expect paths.
std::string CleanPath(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  if (path == ".") path = "";
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

class EmbeddedFileTree final : public FileTree {
 public:
  Result<std::string> ReadFile(std::string_view path) const override {
    const std::string clean = CleanPath(path);
    const auto files = embedded::Files();
    const auto it = std::lower_bound(files.begin(), files.end(), clean,
                                     [](const embedded::EmbeddedFile& f, const std::string& p) {
                                       return std::string_view(f.path) < p;
                                     });
    // lower_bound gives the first path not below the wanted one, so equality must still be
    // checked. A folder's name fails here too, as the table lists only files.
    if (it == files.end() || it->path != clean) {
      return Fail(ErrorKind::kNotFound, "open " + clean + ": file does not exist");
    }
    return std::string(it->data, it->size);
  }

  Result<std::vector<TreeEntry>> ListDir(std::string_view path) const override {
    const std::string clean = CleanPath(path);
    // The slash keeps "ab/x" out of the listing of "a"; the root's empty prefix matches every
    // path.
    const std::string prefix = clean.empty() ? "" : clean + "/";
    std::vector<TreeEntry> entries;
    // The table is sorted by path, so the folder's files form one run.
    const auto files = embedded::Files();
    auto it = std::lower_bound(files.begin(), files.end(), prefix,
                               [](const embedded::EmbeddedFile& f, const std::string& p) {
                                 return std::string_view(f.path) < p;
                               });
    for (; it != files.end() && std::string_view(it->path).starts_with(prefix); ++it) {
      std::string_view p(it->path);
      p.remove_prefix(prefix.size());
      const auto slash = p.find('/');
      // Under the prefix "lib/", "lib/sub/x.txt" gives "sub" as a folder because a slash remains,
      // and "lib/y.txt" gives the file "y.txt".
      TreeEntry entry{std::string(p.substr(0, slash)), slash != std::string_view::npos};
      // Files below one subfolder stand next to each other in the sorted table, so comparing with
      // the last entry is enough to list it once.
      if (entries.empty() || entries.back().name != entry.name) entries.push_back(std::move(entry));
    }
    // A folder exists only through its files, so no match means it is not there; the root may be
    // empty.
    if (entries.empty() && !clean.empty()) {
      return Fail(ErrorKind::kNotFound, "open " + clean + ": file does not exist");
    }
    // The table is sorted by full path, which can put "a/x" before "a.txt"; sort by name.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return entries;
  }

  bool IsDir(std::string_view path) const override {
    const std::string clean = CleanPath(path);
    if (clean.empty()) return true;
    const std::string prefix = clean + "/";
    const auto files = embedded::Files();
    const auto it = std::lower_bound(files.begin(), files.end(), prefix,
                                     [](const embedded::EmbeddedFile& f, const std::string& p) {
                                       return std::string_view(f.path) < p;
                                     });
    return it != files.end() && std::string_view(it->path).starts_with(prefix);
  }
};

class DiskFileTree final : public FileTree {
 public:
  explicit DiskFileTree(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::string> ReadFile(std::string_view path) const override { return ReadWholeFile(Resolve(path)); }

  Result<std::vector<TreeEntry>> ListDir(std::string_view path) const override {
    std::error_code ec;
    std::vector<TreeEntry> entries;
    const auto dir = Resolve(path);
    // `ec` takes errors from opening and from each step, so a failure midway ends the loop and is
    // returned below instead of a partial list.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate code keeps an entry whose type cannot be read from failing the whole listing;
      // it appears as a non-folder.
      std::error_code type_ec;
      entries.push_back({it->path().filename().string(), it->is_directory(type_ec)});
    }
    if (ec) return std::unexpected(SystemError("open", dir, ec));
    std::sort(entries.begin(), entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return entries;
  }

  bool IsDir(std::string_view path) const override {
    std::error_code ec;
    // With the error code overload a missing or unreadable path gives false instead of an
    // exception.
    return std::filesystem::is_directory(Resolve(path), ec);
  }

 private:
  std::filesystem::path Resolve(std::string_view path) const {
    const std::string clean = CleanPath(path);
    // The root is returned as it is because appending an empty path would add a trailing
    // separator.
    return clean.empty() ? root_ : root_ / PathFromText(clean).make_preferred();
  }
  std::filesystem::path root_;
};

class SubFileTree final : public FileTree {
 public:
  SubFileTree(const FileTree& parent, std::string prefix)
      : parent_(parent), prefix_(CleanPath(prefix)) {}

  Result<std::string> ReadFile(std::string_view path) const override { return parent_.ReadFile(Join(path)); }
  Result<std::vector<TreeEntry>> ListDir(std::string_view path) const override { return parent_.ListDir(Join(path)); }
  bool IsDir(std::string_view path) const override { return parent_.IsDir(Join(path)); }

 private:
  std::string Join(std::string_view path) const {
    const std::string clean = CleanPath(path);
    if (prefix_.empty()) return clean;
    // With the prefix "library", "./a/" becomes "library/a", and the subtree's own root becomes
    // "library".
    return clean.empty() ? prefix_ : prefix_ + "/" + clean;
  }
  // Held by reference, so the parent must outlive this tree.
  const FileTree& parent_;
  std::string prefix_;
};

}  // namespace

// Built on the first call and kept until the program exits, so subtrees can refer to it for their
// whole life.
const FileTree& EmbeddedTree() {
  static const EmbeddedFileTree tree;
  return tree;
}

std::unique_ptr<FileTree> MakeDiskTree(std::filesystem::path root) {
  return std::make_unique<DiskFileTree>(std::move(root));
}

std::unique_ptr<FileTree> MakeSubTree(const FileTree& parent, std::string prefix) {
  return std::make_unique<SubFileTree>(parent, std::move(prefix));
}

}  // namespace nexadel
