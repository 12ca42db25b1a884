#include "release/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "common/files.h"
#include "platform/text_locale.h"

namespace nexadel::release {
namespace fs = std::filesystem;

namespace detail {
namespace {

bool IsSeparator(char c, PathRules rules) { return c == '/' || (rules == PathRules::kWindows && c == '\\'); }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lexical cleaning of a path without a volume name: repeated separators become
// one, "." elements go, an element followed by ".." goes with it, ".." right
// after a root goes. Empty: ".".
std::string CleanRest(std::string_view path, PathRules rules) {
  const char separator = rules == PathRules::kWindows ? '\\' : '/';
  const std::size_t n = path.size();
  const bool rooted = n > 0 && IsSeparator(path[0], rules);
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where out can no longer be backtracked
  if (rooted) {
    out.push_back(separator);
    r = 1;
    dotdot = 1;
  }
  auto element_ends_at = [&](std::size_t at) { return at == n || IsSeparator(path[at], rules); };
  while (r < n) {
    if (IsSeparator(path[r], rules)) {
      ++r;
    } else if (path[r] == '.' && element_ends_at(r + 1)) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && element_ends_at(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w], rules)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(separator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(separator);
      for (; r < n && !IsSeparator(path[r], rules); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

Error AbsoluteName(std::string_view entry_name) {
  return MakeError(ErrorKind::kInvalidArgument, "ruta absoluta en el archivo: " + std::string(entry_name));
}

Error OutsideName(std::string_view entry_name) {
  return MakeError(ErrorKind::kInvalidArgument, "ruta fuera del destino: " + std::string(entry_name));
}

}  // namespace

Result<std::string> CleanEntryName(std::string_view entry_name, PathRules rules) {
  std::string_view volume;
  std::string_view rest = entry_name;
  if (rules == PathRules::kWindows) {
    // Two leading separators: a network share or a device path, absolute either way.
    if (rest.size() >= 2 && IsSeparator(rest[0], rules) && IsSeparator(rest[1], rules)) {
      return std::unexpected(AbsoluteName(entry_name));
    }
    if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == ':') {
      volume = rest.substr(0, 2);
      rest.remove_prefix(2);
    }
  }
  const bool rooted = !rest.empty() && IsSeparator(rest[0], rules);
  // On POSIX a leading "/" is absolute; on Windows only a drive letter with a root
  // is (a root alone stays under the folder the name is joined to).
  if (rooted && (rules == PathRules::kPosix || !volume.empty())) return std::unexpected(AbsoluteName(entry_name));
  if (!volume.empty() && rest.empty()) return std::string(volume) + ".";
  std::string cleaned = std::string(volume) + CleanRest(rest, rules);
  if (rooted) cleaned.erase(0, 1);  // a rooted name joins as a relative one
  if (cleaned.empty()) cleaned = ".";
  const char separator = rules == PathRules::kWindows ? '\\' : '/';
  if (cleaned == ".." || cleaned.starts_with(std::string("..") + separator)) {
    return std::unexpected(OutsideName(entry_name));
  }
  return cleaned;
}

}  // namespace detail

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

// One of the two is used, by the platform's path character type.
[[maybe_unused]] int OpenArchiveFile(archive* handle, const char* name) {
  return archive_read_open_filename(handle, name, kReadBlock);
}
[[maybe_unused]] int OpenArchiveFile(archive* handle, const wchar_t* name) {
  return archive_read_open_filename_w(handle, name, kReadBlock);
}

std::string ArchiveText(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? std::string(text) : std::string("error desconocido");
}

Error ReadError(archive* handle, const fs::path& archive_path) {
  Error error = MakeError(ErrorKind::kInvalidArgument, "leer " + archive_path.string() + ": " + ArchiveText(handle));
  error.operation = "read";
  error.path = archive_path;
  return error;
}

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The entry name as written in the archive, as UTF-8 where the reader can tell;
// otherwise its bytes as they are (POSIX names are bytes).
std::optional<std::string> EntryName(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return std::string(utf8);
  if (const char* raw = archive_entry_pathname(entry)) return std::string(raw);
  return std::nullopt;
}

enum class EntryKind { kFolder, kFile, kOther };

EntryKind KindOf(archive_entry* entry) {
  // A hard link reads as a regular file with no data; never make one.
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_w(entry) != nullptr) return EntryKind::kOther;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return EntryKind::kFolder;
    case AE_IFREG:
      return EntryKind::kFile;
    default:
      return EntryKind::kOther;
  }
}

// Writes out the data of a file entry, counting it against the archive's total.
class FileWriter {
 public:
  FileWriter(archive* handle, const fs::path& archive_path, const UnpackLimits& limits)
      : handle_(handle), archive_path_(archive_path), limits_(limits), buffer_(kReadBlock) {}

  Result<void> Write(const fs::path& target, fs::perms mode) {
    if (auto parents = CreateDirectories(target.parent_path()); !parents) {
      return std::unexpected(parents.error());
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(SystemError("open", target, errno));
    while (true) {
      const la_ssize_t n = archive_read_data(handle_, buffer_.data(), buffer_.size());
      if (n < 0) return std::unexpected(ReadError(handle_, archive_path_));
      if (n == 0) break;
      total_ += static_cast<std::uint64_t>(n);
      if (total_ > limits_.max_total_bytes) {
        return Fail(ErrorKind::kInvalidArgument,
                    "el archivo pasa de " + SizeText(limits_.max_total_bytes) + " al descomprimirlo");
      }
      if (!out.write(buffer_.data(), n)) return std::unexpected(SystemError("write", target, errno));
    }
    out.close();
    if (!out) return std::unexpected(SystemError("close", target, errno));
    std::error_code ec;
    fs::permissions(target, mode, ec);
    if (ec) return std::unexpected(SystemError("chmod", target, ec));
    return {};
  }

 private:
  archive* handle_;
  const fs::path& archive_path_;
  const UnpackLimits& limits_;
  std::vector<char> buffer_;
  std::uint64_t total_ = 0;
};

fs::perms FixedOrOwnMode(archive_entry* entry, std::optional<fs::perms> fixed) {
  if (fixed) return *fixed;
  return fs::perms(archive_entry_perm(entry) & 0755);
}

// Reads entry after entry until the end of the archive, making folders and
// regular files only.
Result<void> UnpackEntries(archive* handle, const fs::path& archive_path, const fs::path& folder,
                           std::optional<fs::perms> file_mode, const UnpackLimits& limits) {
  FileWriter writer(handle, archive_path, limits);
  std::size_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(handle, &entry);
    if (read == ARCHIVE_EOF) return {};
    if (read < ARCHIVE_WARN) return std::unexpected(ReadError(handle, archive_path));
    if (++entries > limits.max_entries) {
      return Fail(ErrorKind::kInvalidArgument,
                  "el archivo trae más de " + std::to_string(limits.max_entries) + " entradas");
    }
    const auto name = EntryName(entry);
    if (!name) return Fail(ErrorKind::kInvalidArgument, "entrada sin nombre legible en " + archive_path.string());
    auto target = SafeTarget(folder, *name);
    if (!target) return std::unexpected(std::move(target.error()));
    switch (KindOf(entry)) {
      case EntryKind::kFolder:
        if (auto made = CreateDirectories(*target); !made) return std::unexpected(made.error());
        break;
      case EntryKind::kFile:
        if (auto written = writer.Write(*target, FixedOrOwnMode(entry, file_mode)); !written) return written;
        break;
      case EntryKind::kOther:
        break;  // links, devices and the like are never created
    }
  }
}

// A gzip stream begins with the bytes 1f 8b; anything else is refused before the
// tar reader, which would otherwise take an uncompressed tar as well.
Result<void> StartsAsGzip(const fs::path& archive_path) {
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) return std::unexpected(SystemError("open", archive_path, errno));
  char magic[2] = {};
  in.read(magic, sizeof magic);
  if (in.gcount() == 2 && static_cast<unsigned char>(magic[0]) == 0x1f &&
      static_cast<unsigned char>(magic[1]) == 0x8b) {
    return {};
  }
  if (in.bad()) return std::unexpected(SystemError("read", archive_path, errno));
  return Fail(ErrorKind::kInvalidArgument, "leer " + archive_path.string() + ": no está comprimido con gzip");
}

}  // namespace

Result<fs::path> SafeTarget(const fs::path& folder, std::string_view entry_name) {
  auto cleaned = detail::CleanEntryName(entry_name, detail::kPlatformRules);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  if (*cleaned == ".") return folder;
  return folder / PathFromText(*cleaned);
}

Result<void> ExtractZip(const fs::path& archive_path, const fs::path& folder, const UnpackLimits& limits) {
  platform::ScopedUtf8Locale utf8_names;
  ArchiveHandle handle(archive_read_new());
  if (!handle) return Fail(ErrorKind::kInternal, "no se pudo preparar la lectura de " + archive_path.string());
  // The seekable reader takes the entries from the central directory (the archive's
  // own index, which a streaming reader would not consult), visiting them in the
  // order their data lies in the file: the central directory's order for archives
  // written in one pass.
  archive_read_support_format_zip_seekable(handle.get());
  if (OpenArchiveFile(handle.get(), archive_path.c_str()) != ARCHIVE_OK) {
    return std::unexpected(ReadError(handle.get(), archive_path));
  }
  return UnpackEntries(handle.get(), archive_path, folder, fs::perms(0755), limits);
}

Result<void> ExtractTarGz(const fs::path& archive_path, const fs::path& folder, std::optional<fs::perms> file_mode,
                          const UnpackLimits& limits) {
  if (auto gzip = StartsAsGzip(archive_path); !gzip) return std::unexpected(std::move(gzip.error()));
  platform::ScopedUtf8Locale utf8_names;
  ArchiveHandle handle(archive_read_new());
  if (!handle) return Fail(ErrorKind::kInternal, "no se pudo preparar la lectura de " + archive_path.string());
  archive_read_support_filter_gzip(handle.get());
  archive_read_support_format_tar(handle.get());
  if (OpenArchiveFile(handle.get(), archive_path.c_str()) != ARCHIVE_OK) {
    return std::unexpected(ReadError(handle.get(), archive_path));
  }
  return UnpackEntries(handle.get(), archive_path, folder, file_mode, limits);
}

}  // namespace nexadel::release
