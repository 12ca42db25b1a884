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
  // "x": exclusive creation, refused when anything is already there.
  std::FILE* file = platform::OpenFile(path, "wbx");
  if (file == nullptr) {
    if (errno == EEXIST) return false;
    return std::unexpected(ErrnoError("open", path));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(ErrnoError("write", path));
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
  return true;
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::random_device random;
  const fs::path scratch =
      path.parent_path() / PathFromText("." + PathText(path.filename()) + ".tmp" + std::to_string(random()));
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

Result<void> CreateDirectories(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // Create parent by parent so that each new folder gets the mode, from the root
  // (a drive such as "C:" is no folder to create).
  fs::path partial = path.root_path();
  for (const auto& part : path.relative_path()) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    if (fs::create_directory(partial, ec)) {
      fs::permissions(partial, mode, ec);
      ec.clear();
    } else if (std::error_code again; ec && !fs::is_directory(partial, again)) {
      return std::unexpected(SystemError("mkdir", partial, ec));
    }
  }
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(SystemError("mkdir", path, ENOTDIR));
  }
  return {};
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
