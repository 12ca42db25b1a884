#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel {

// Plain file helpers shared by every module. Error texts are the system's own,
// in the form "open PATH: reason", with the failed call's detail.

Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; `mode` is applied on creation.
Result<void> WriteWholeFile(const std::filesystem::path& path, std::string_view bytes,
                            std::filesystem::perms mode = std::filesystem::perms(0644));

// Creates the file only if nothing exists at the path (file, folder or link) and
// writes the bytes. Returns false, leaving everything alone, when something does.
// The file appears whole or not at all, however the program ends.
Result<bool> CreateNewFile(const std::filesystem::path& path, std::string_view bytes);

// Writes a scratch file beside the target, then renames it over the target, so that
// readers never see half a file.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode = std::filesystem::perms(0644));

// Creates the folder and its missing parents (mode 0755 unless told otherwise).
Result<void> CreateDirectories(const std::filesystem::path& path,
                               std::filesystem::perms mode = std::filesystem::perms(0755));

// Exists and is not a folder; any error counts as no.
bool FileExists(const std::filesystem::path& path);
// Exists and is a folder; any error counts as no.
bool DirectoryExists(const std::filesystem::path& path);

// The path as UTF-8 text (its own bytes on POSIX): the form of paths in messages
// and in the arguments of child processes.
std::string PathText(const std::filesystem::path& path);
// The path named by UTF-8 text, the inverse of PathText. (On Windows a path made
// from a std::string does not read it as UTF-8: MinGW's takes each byte for one
// character, so "José" would name "JosÃ©".)
std::filesystem::path PathFromText(std::string_view text);

}  // namespace nexadel
