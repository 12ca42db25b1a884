#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/file_tree.h"

namespace nexadel::config {

// The resolved configuration: built once by Load, read-only afterwards.
struct AppConfig {
  std::filesystem::path DataDirectory;
  std::filesystem::path LibraryDirectory;
  // The data folder's "library", which receives the embedded library; empty when
  // NEXADEL_LIBRARY names the library.
  std::filesystem::path LibraryCopyDirectory;
  std::string ListenAddress;
  int Port = 0;
  std::filesystem::path CbmBinaryPath;
  std::filesystem::path CbmCacheDirectory;
  std::string CbmProjectName;
  std::string IndexMode;

  std::filesystem::path InstalledCbmPath() const;
  std::filesystem::path LogFilePath() const;
  std::filesystem::path PidFilePath() const;
  std::string PublicURL() const;
};

inline constexpr int kDefaultPort = 8027;

// Who writes the embedded library into the data folder: Load itself, or its
// caller through CopyEmbeddedLibrary before anything reads the library.
enum class LibraryCopy { kInLoad, kByCaller };

// Resolves the configuration from the environment and the port file, creates the
// data folder and (kInLoad) writes the embedded library (the tree whose top folder
// is "library") into it, adding only missing files.
Result<AppConfig> Load(const FileTree& embedded, LibraryCopy copy = LibraryCopy::kInLoad);

// Writes the embedded library into LibraryCopyDirectory, adding only missing
// files; nothing when that is empty. What Load does with kInLoad.
Result<void> CopyEmbeddedLibrary(const AppConfig& config, const FileTree& embedded);

// Writes the port file of the data folder: the decimal port, nothing else.
Result<void> WritePort(const std::filesystem::path& data_directory, int port);

// Parses a port text: a decimal integer from 1 to 65535.
Result<int> ParsePort(const std::string& text);

// The program file name with the target's executable suffix ("frpc" + ".exe").
std::string ExecutableName(std::string_view base);

}  // namespace nexadel::config
