#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::platform {

// Appends `bytes` to the file in one write, creating it (mode 0644) when missing,
// so that lines appended by concurrent writers never interleave.
Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file, read with as few system calls as the system allows
// (no status query, no buffering layer): for passes that read many small files.
Result<std::string> ReadFileDirect(const std::filesystem::path& path);

// std::fopen with the path in the system's own form, so that any file name opens
// (UTF-16 on Windows: the narrow C functions there read names in the legacy code
// page), "x" (create only when nothing is at the path) honoured on every system,
// and the file never inherited by child processes. Modes are those of fopen, with
// "b"; nullptr with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// A binary output stream on a file created for it: not open (errno set) when
// anything is already at the path. What std::ios::noreplace promises, which the
// Windows C runtime does not keep.
std::ofstream CreateNewFileStream(const std::filesystem::path& path);

// Gives the file `from` the name `to` unless something (file, folder or link) is
// already there: then false, and `from` stays. Both lie in the same folder. A
// reader of `to` sees nothing or the whole file, never part of it.
Result<bool> MoveUnlessTaken(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one version of a file from another without reading it.
struct FileStamp {
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970 (UTC)
  std::uint64_t size = 0;
  std::uint64_t file_id = 0;  // the file itself (inode); 0 where the listing cannot tell
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (links followed); nothing when it cannot
// be had or the path names anything else (a folder, a pipe, a device).
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

// True when a file name (one path component, not "." or "..") opens the entry of
// that very name in its folder. On Windows some names open something else: a
// device (CON, NUL, COM1.txt, ...), a stream of another file ("a:b"), or another
// name (trailing dots and spaces are dropped); paths taken from outside input
// must not hold them. Every name does on POSIX.
bool NameOpensItself(std::string_view name);

}  // namespace nexadel::platform
