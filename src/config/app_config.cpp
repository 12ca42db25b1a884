/*
 * Builds the program's settings from environment variables, files in the data folder and built-in
 * defaults. Load settles and creates the data folder first, because the port file, the library
 * copy and the cache path all lie in it. A data folder that cannot be resolved or created, a bad
 * port or a failed library copy ends Load with that error. A cbm binary that is not found does
 * not; its path just stays empty.
 */
#include "config/app_config.h"

#include <charconv>

#include "build_settings.h"
#include "common/files.h"
#include "common/strings.h"
#include "config/library_path.h"
#include "platform/process.h"
#include "platform/system.h"

namespace nexadel::config {
namespace fs = std::filesystem;

namespace {

// A variable trimmed of white space; empty when unset or blank.
std::string Setting(const std::string& name) { return Trim(platform::GetEnv(name).value_or("")); }

// NEXADEL_DATA_DIR is used as given, while both fallbacks add the program's own folder. The home
// directory is asked for last, so failing to find it matters only when neither variable gives a
// path.
Result<fs::path> ResolveDataDirectory() {
  if (auto data = Setting("NEXADEL_DATA_DIR"); !data.empty()) return PathFromText(data);
  // LOCALAPPDATA is used untrimmed, as Windows gives it.
  if (auto local = platform::GetEnv("LOCALAPPDATA").value_or(""); !local.empty()) {
    return PathFromText(local) / "Nexadel";
  }
  auto home = platform::HomeDirectory();
  if (!home) return std::unexpected(home.error());
  return *home / "AppData" / "Local" / "Nexadel";
}

// The variable beats the file. An unreadable or blank file gives the default, but text that does
// not parse is an error, so a mistyped port is not silently replaced.
Result<int> ReadPort(const fs::path& data_directory) {
  std::string text = Setting("NEXADEL_PORT");
  if (text.empty()) text = Trim(ReadWholeFile(data_directory / "port").value_or(""));
  if (text.empty()) return kDefaultPort;
  return ParsePort(text);
}

// The first hit wins. A configured path is returned without testing that it exists, so a wrong one
// does not fall through to another copy.
fs::path ResolveCbmBinary(const fs::path& data_directory) {
  if (auto configured = Setting("NEXADEL_CBM_BINARY"); !configured.empty()) return PathFromText(configured);
  const std::string name = ExecutableName("codebase-memory-mcp");
  if (const fs::path installed = data_directory / name; FileExists(installed)) return installed;
  if (auto found = platform::FindProgram(name)) return *found;
  if (const fs::path exe_dir = platform::ExecutableDirectory(); !exe_dir.empty() && FileExists(exe_dir / name)) {
    return exe_dir / name;
  }
  return {};
}

}  // namespace

std::string ExecutableName(std::string_view base) { return std::string(base) + std::string(settings::kExeSuffix); }

// Has to match the data-folder step of ResolveCbmBinary, or a binary placed here would not be
// found there.
fs::path AppConfig::InstalledCbmPath() const { return DataDirectory / ExecutableName("codebase-memory-mcp"); }
fs::path AppConfig::LogFilePath() const { return DataDirectory / "nexadel.log"; }
fs::path AppConfig::PidFilePath() const { return DataDirectory / "nexadel.pid"; }
std::string AppConfig::PublicURL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/mcp"; }

Result<int> ParsePort(const std::string& text) {
  int port = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Go's Atoi also takes a leading sign; "+80" is a valid port there.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, port);
  // ptr != end refuses trailing text such as "80a", and ec reports numbers too large for an int.
  // from_chars does accept a minus sign; the lower bound then turns it away.
  if (begin == end || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
    return Fail(ErrorKind::kInvalidArgument, "NEXADEL_PORT no es un puerto válido: " + text);
  }
  return port;
}

Result<void> WritePort(const fs::path& data_directory, int port) {
  return WriteFileAtomic(data_directory / "port", std::to_string(port), fs::perms(0644));
}

Result<void> CopyEmbeddedLibrary(const AppConfig& config, const FileTree& embedded) {
  if (config.LibraryCopyDirectory.empty()) return {};
  return ExtractEmbeddedLibrary(config.LibraryCopyDirectory, embedded);
}

Result<AppConfig> Load(const FileTree& embedded, LibraryCopy copy) {
  AppConfig config;
  auto data_directory = ResolveDataDirectory();
  if (!data_directory) return std::unexpected(data_directory.error());
  config.DataDirectory = *data_directory;
  if (auto created = CreateDirectories(config.DataDirectory); !created) return std::unexpected(created.error());

  auto port = ReadPort(config.DataDirectory);
  if (!port) return std::unexpected(port.error());
  config.Port = *port;

  const LibraryPlace library = LocateLibrary(config.DataDirectory, embedded);
  config.LibraryDirectory = library.directory;
  config.LibraryCopyDirectory = library.copy;
  // With kByCaller the chosen folder may still be empty here. LocateLibrary has already judged it
  // by the embedded tree, so the choice is the same either way.
  if (copy == LibraryCopy::kInLoad) {
    if (auto copied = CopyEmbeddedLibrary(config, embedded); !copied) return std::unexpected(copied.error());
  }

  config.IndexMode = Setting("NEXADEL_INDEX_MODE");
  if (config.IndexMode.empty()) config.IndexMode = "fast";
  // The loopback host and port here must stay in step with PublicURL, which builds its own text
  // from the same Port.
  config.ListenAddress = "127.0.0.1:" + std::to_string(config.Port);
  config.CbmBinaryPath = ResolveCbmBinary(config.DataDirectory);
  config.CbmCacheDirectory = config.DataDirectory / "cbm-cache";
  config.CbmProjectName = "nexadel";
  return config;
}

}  // namespace nexadel::config
