#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/file_io.h"

namespace nexadel {
namespace fs = std::filesystem;

std::string PathText(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path PathFromText(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

namespace {
Error ErrnoError(std::string_view op, const fs::path& path) { return SystemError(op, path, errno); }

// A name of its own in the file's folder, for writing the file before it takes its name.
fs::path ScratchBeside(const fs::path& path) {
  std::random_device random;
  return path.parent_path() / PathFromText("." + PathText(path.filename()) + ".tmp" + std::to_string(random()));
}
}  // namespace

Result<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return std::unexpected(SystemError("read", path, EISDIR));
  }
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return std::unexpected(ErrnoError("open", path));
  std::string bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::unexpected(ErrnoError("read", path));
  return bytes;
}

Result<void> WriteWholeFile(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  std::FILE* file = platform::OpenFile(path, "wb");
  if (file == nullptr) return std::unexpected(ErrnoError("open", path));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(ErrnoError("write", path));
  if (!existed) fs::permissions(path, mode, ec);
  return {};
}

Result<bool> CreateNewFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return false;
  // Written whole under a scratch name, then given its name: a program ended
  // half-way leaves no part of a file under the name (a later call would keep it).
  const fs::path scratch = ScratchBeside(path);
  if (auto written = WriteWholeFile(scratch, bytes, fs::perms(0644)); !written) {
    fs::remove(scratch, ec);
    return std::unexpected(written.error());
  }
  auto moved = platform::MoveUnlessTaken(scratch, path);
  if (!moved || !*moved) fs::remove(scratch, ec);
  return moved;
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const fs::path scratch = ScratchBeside(path);
  if (auto written = WriteWholeFile(scratch, bytes, mode); !written) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return written;
  }
  std::error_code ec;
  fs::permissions(scratch, mode, ec);
  fs::rename(scratch, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return std::unexpected(SystemError("rename", path, ec));
  }
  return {};
}

namespace {

// Creates the folder, and its missing parents first when it has to; every folder
// it creates gets the mode. The folder itself is tried first: when only it is
// missing (the usual case) that is one call, not one probe per part of the path,
// which counts where each call is a round trip (Wine).
Result<void> CreateFolderAndParents(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  if (fs::create_directory(path, ec)) {
    fs::permissions(path, mode, ec);
    return {};
  }
  if (!ec) return {};  // already a folder
  const fs::path parent = path.parent_path();
  if (ec != std::errc::no_such_file_or_directory || parent.empty() || parent == path) {
    return std::unexpected(SystemError("mkdir", path, ec));
  }
  if (auto made = CreateFolderAndParents(parent, mode); !made) return made;
  if (fs::create_directory(path, ec)) {
    fs::permissions(path, mode, ec);
    return {};
  }
  if (ec) return std::unexpected(SystemError("mkdir", path, ec));
  return {};
}

}  // namespace

Result<void> CreateDirectories(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  return CreateFolderAndParents(path, mode);
}

bool FileExists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

bool DirectoryExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

}  // namespace nexadel
