#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nexadel {

// Plain file helpers shared by every module. Error texts are the system's own,
// in the form "open PATH: reason".

std::expected<std::string, std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; `mode` is applied on creation.
std::expected<void, std::string> WriteWholeFile(const std::filesystem::path& path, std::string_view bytes,
                                                std::filesystem::perms mode = std::filesystem::perms(0644));

// Creates the file only if nothing exists at the path (file, folder or link) and
// writes the bytes. Returns false, leaving everything alone, when something does.
std::expected<bool, std::string> CreateNewFile(const std::filesystem::path& path, std::string_view bytes);

// Writes a scratch file beside the target, then renames it over the target, so that
// readers never see half a file.
std::expected<void, std::string> WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                                 std::filesystem::perms mode = std::filesystem::perms(0644));

// Creates the folder and its missing parents (mode 0755 unless told otherwise).
std::expected<void, std::string> CreateDirectories(const std::filesystem::path& path,
                                                   std::filesystem::perms mode = std::filesystem::perms(0755));

// Exists and is not a folder; any error counts as no.
bool FileExists(const std::filesystem::path& path);
// Exists and is a folder; any error counts as no.
bool DirectoryExists(const std::filesystem::path& path);

// "op PATH: reason" from an error code.
std::string PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

}  // namespace nexadel
