#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"

// Self-update of the installed program from the maker's update server: the
// release index "version.json", the download of the new executable beside the
// running one, the swap that keeps the old file as ".previous", and
// "release-version" in the data folder.
namespace nexadel::update {

// One platform's entry of the release index.
struct PlatformRelease {
  std::string version;
  std::string file;    // relative to the update base
  std::string sha256;  // lower-case hex when offered; empty: not offered
};

struct ReleaseIndex {
  std::string version;  // read, not used
  std::map<std::string, PlatformRelease> platforms;
};

// The release just installed by Apply.
struct Installed {
  std::string version;
  std::filesystem::path executable;
};

struct Options {
  // Where "version.json" and the release files are; ends with "/".
  std::string base_url = UpdateBaseURL();
  std::string platform_key = PlatformKey();
  // The running program's file; empty: the system says (links resolved).
  std::filesystem::path executable;
  std::chrono::milliseconds index_timeout{20'000};
  std::chrono::milliseconds download_timeout{180'000};
  std::uint64_t max_index_bytes = 1'000'000;
  std::uint64_t max_binary_bytes = 200'000'000;
  std::stop_token stop;

  // NEXADEL_UPDATE_BASE_URL when set, else the build setting, else
  // "https://<tunnel host>/releases/"; a "/" is added when missing.
  static std::string UpdateBaseURL();
  // "<os>-<arch>" of this build: "windows-amd64", "linux-amd64".
  static std::string PlatformKey();
};

// Whether `candidate` is a newer version than `installed`: both trimmed, an empty
// candidate never is, anything is newer than nothing, otherwise byte order (so
// "1.2.10" is not newer than "1.2.9").
bool Newer(std::string_view candidate, std::string_view installed);

// The release index from the body of "version.json": its first JSON value, which
// is null (no releases) or an object whose "version" and platforms' members are
// text when present; "version.json: ..." otherwise.
Result<ReleaseIndex> DecodeIndex(std::string_view body);

// GETs the release index (a whole-request limit, the body cut at the byte limit)
// and reads its first JSON value. A status other than 200 fails with
// "version.json <code>".
Result<ReleaseIndex> FetchIndex(const Options& options);

// Downloads the release file into a scratch file beside `executable`, refusing a
// body cut short or longer than the limit and, when the entry offers one, a
// SHA-256 that differs; then moves the executable to "<executable>.previous" and
// the download into its place. On any failure the executable stays as it was and
// the scratch file is gone. A status other than 200 fails with "binario <code>".
Result<void> DownloadBinary(const Options& options, const PlatformRelease& release,
                            const std::filesystem::path& executable);

// Puts the downloaded file (made executable) in the program's place, the old one
// kept as "<executable>.previous"; the program's name always names a whole file.
Result<void> SwapExecutable(const std::filesystem::path& scratch, const std::filesystem::path& executable);

// Writes "release-version" (the version and "\n") whole or not at all.
Result<void> RecordInstalledVersion(const std::filesystem::path& data_directory, std::string_view version);

// The running program's file when it lies directly in the data folder; otherwise
// "binario fuera de la carpeta instalada".
Result<std::filesystem::path> InstalledExecutable(const std::filesystem::path& data_directory, const Options& options);

// One check: nothing (and no request) for a program outside the data folder;
// otherwise the index, and when its entry for this platform is newer than
// "release-version", the download, the swap and "release-version" (the version as
// received and "\n"). Returns what was installed, or nothing when no update was due.
Result<std::optional<Installed>> Apply(const std::filesystem::path& data_directory, const Options& options);

struct WatchOptions {
  Options update;  // its stop token is replaced by the watcher's own
  Clock* clock = &RealClock();
  Clock::Duration first_delay = std::chrono::seconds(5);
  Clock::Duration interval = std::chrono::minutes(30);
  // Called once, on the watcher's thread, after an update was installed (and
  // logged); the watcher ends then. The instance restarts on the new program.
  std::function<void(const Installed&)> on_installed;
};

// The update watcher: waits `first_delay`, then runs Apply every `interval`,
// logging failures as "actualizacion nexadel: <error>". Destroying or stopping it
// ends a check under way and joins the thread.
class Watcher {
 public:
  Watcher(std::filesystem::path data_directory, WatchOptions options);
  ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace nexadel::update
