#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process_launcher.h"
#include "release/archive.h"

// Fetching an outside program from its project's release: the checksum list and
// the archive are downloaded, the archive's SHA-256 is checked against the list,
// the archive is unpacked into a scratch folder with every entry name checked,
// the program file is copied to its target and must then start with "--version".
namespace nexadel::release {

// How the start check treats the program's output.
enum class StartOutput {
  kDiscard,  // thrown away; a failure names how the run ended
  kCollect,  // standard output and error together; a failure shows them, trimmed
};

// What differs between the programs fetched this way.
struct Profile {
  // Where the release's files are: the list and the asset are fetched at
  // "<release_url>/<name>".
  std::string release_url;
  std::string checksum_list;  // the file name of the release's SHA-256 list
  // Scratch names in the temporary folder: the download file and the unpack folder
  // (a random part follows the prefix).
  std::string download_prefix;
  std::string unpack_prefix;
  // Whether a file name in the unpacked tree is the program.
  std::function<bool(std::string_view file_name)> is_program;
  std::string missing_message;  // the error when no file of the archive is the program
  // Bits of the regular files unpacked from a tar; nothing: each entry's own bits
  // masked with 0755. (ZIP entries always get 0755.)
  std::optional<std::filesystem::perms> tar_file_mode;
  StartOutput start_output = StartOutput::kDiscard;
  // Put before the run error (kDiscard) or the trimmed output (kCollect) when the
  // program does not start: "frpc no arranca: ".
  std::string start_failure_prefix;
};

// How one run of the procedure goes about its work.
struct Options {
  // Limit of each request, redirects and the whole body included.
  std::chrono::milliseconds http_timeout{std::chrono::minutes(10)};
  int max_redirects = 10;
  // The checksum list is the one body read whole; a longer one is refused.
  std::size_t max_checksum_list_bytes = std::size_t{1} << 20;
  UnpackLimits unpack_limits;
  // Limit of the "--version" run; a program still running then has failed it.
  std::chrono::milliseconds start_check_timeout{std::chrono::minutes(1)};
  // Ends downloads and the start check early (the procedure then fails, cancelled).
  std::stop_token stop;
  // Where the scratch file and folder go; empty: the system's temporary folder.
  std::filesystem::path scratch_directory;
  // Runs the start check; null: real child processes.
  platform::ProcessLauncher* launcher = nullptr;
};

// The procedure with one profile for one asset: the list and the digest, the
// download, the unpack, the copy to `target` (mode 0755) and the start check.
// The target is replaced only by a complete copy, and removed again when it does
// not start. Scratch files and folders are gone on every way out.
Result<void> Install(const Profile& profile, std::string_view asset_name, const std::filesystem::path& target,
                     const Options& options = {});

// The presence test that spares the network: the path exists, is not a folder
// and is not empty (whether it can be run is not looked at).
bool FileIsExecutable(const std::filesystem::path& path);

// The release location: the environment variable when it is set (and not blank),
// otherwise the build's setting.
std::string ReleaseLocation(const std::string& environment_variable, std::string_view build_setting);

// The steps of the procedure, exposed for tests.

// One GET of the whole body; status 200 required: "descarga %s: %s" with the URL
// and the status as received.
Result<std::string> HttpText(const std::string& url, const Options& options = {});

// One GET of `<release_url>/<asset_name>` into a new scratch file, whose path is
// returned (closed). On any failure the file is gone; a status other than 200 is
// "descarga %s: %s" with the asset name.
Result<std::filesystem::path> DownloadAsset(const Profile& profile, std::string_view asset_name,
                                            const Options& options = {});

// The digest of the asset's line in a SHA-256 list ("<digest>  <name>" lines; the
// name may carry folders in front): "checksum no encontrado para %s" without one.
Result<std::string> ChecksumForAsset(std::string_view checksum_list, std::string_view asset_name);

// The lower-case hexadecimal SHA-256 of the file, read in pieces.
Result<std::string> FileSHA256(const std::filesystem::path& path);

// The first file (not folder) of the tree whose name the profile takes for the
// program, walking depth-first with each folder's entries in byte order of name.
Result<std::filesystem::path> FindBinary(const Profile& profile, const std::filesystem::path& folder);

// Copies `source` to `target` with the bits `mode`, through a scratch file beside
// the target that is renamed over it once complete.
Result<void> CopyFileMode(const std::filesystem::path& source, const std::filesystem::path& target,
                          std::filesystem::perms mode);

// Runs the target with "--version"; on any failure removes it and fails with the
// profile's message.
Result<void> VerifyBinary(const Profile& profile, const std::filesystem::path& target, const Options& options = {});

}  // namespace nexadel::release
