/*
 * Installs a program from a release: it fetches the checksum list, downloads the asset, compares
 * digests, unpacks, finds the program, copies it to its target and starts it once as a test.
 * Install sets that order and the other functions are its steps, each returning a Result that ends
 * the run on the first error. Profile says what to fetch and how to recognise the program, while
 * Options carries limits, the stop signal and the scratch location. Downloads and unpacked files
 * live under random scratch names owned by a ScratchGuard, so every early return cleans up after
 * itself.
 */
#include "release/release.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "httpclient/http_client.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace nexadel::release {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr std::size_t kStartOutputBytes = 1 << 20;

// Removes a scratch file or folder (with its contents) when the scope ends,
// unless it was kept.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path path) : path_(std::move(path)) {}
  ~ScratchGuard() {
    // An empty path means there is nothing to remove, which is the state Keep leaves behind.
    if (path_.empty()) return;
    std::error_code ignored;
    // A destructor has nobody to report to, so a failed removal just leaves the scratch item in
    // place.
    fs::remove_all(path_, ignored);
  }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  fs::path path_;
};

Result<std::string> RandomPart() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes) return Fail(ErrorKind::kInternal, "no se pudo obtener un nombre aleatorio para un archivo temporal");
  // Eight bytes become 16 hex digits, which are valid in file names on every platform.
  return crypto::HexEncode(*bytes);
}

Result<fs::path> ScratchDirectory(const Options& options) {
  if (!options.scratch_directory.empty()) return options.scratch_directory;
  std::error_code ec;
  auto temporary = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(SystemError("tempdir", fs::path(), ec));
  return temporary;
}

// A new file that did not exist before, open for writing.
Result<std::pair<fs::path, std::ofstream>> CreateScratchFile(const Options& options, std::string_view prefix) {
  auto directory = ScratchDirectory(options);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto random = RandomPart();
  if (!random) return std::unexpected(std::move(random.error()));
  fs::path path = *directory / (std::string(prefix) + *random);
  std::ofstream out = platform::CreateNewFileStream(path);
  if (!out) return std::unexpected(SystemError("open", path, errno));
  return std::pair{std::move(path), std::move(out)};
}

// A new, empty folder.
Result<fs::path> CreateScratchFolder(const Options& options, std::string_view prefix) {
  auto directory = ScratchDirectory(options);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto random = RandomPart();
  if (!random) return std::unexpected(std::move(random.error()));
  fs::path path = *directory / (std::string(prefix) + *random);
  std::error_code ec;
  if (!fs::create_directory(path, ec)) {
    // create_directory returns false without an error when the folder already exists. That is made
    // a failure here, because the caller's guard would otherwise delete a folder this run did not
    // create.
    return std::unexpected(SystemError("mkdir", path, ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  return path;
}

// Holds what both downloads share; HttpText then adds a body limit and DownloadAsset a body
// callback.
httpclient::Request GetRequest(std::string url, const Options& options) {
  httpclient::Request request;
  request.url = std::move(url);
  request.timeout = options.http_timeout;
  request.max_redirects = options.max_redirects;
  request.stop = options.stop;
  return request;
}

Error StatusError(std::string_view what, const httpclient::Response& response) {
  // Only 404 says that the asset is not there; any other status is reported as the service being
  // unavailable.
  const ErrorKind kind = response.status == 404 ? ErrorKind::kNotFound : ErrorKind::kUnavailable;
  return MakeError(kind, "descarga " + std::string(what) + ": " + response.status_text);
}

// "./dist/app/" gives "app", and a lone "/" stays as it is.
std::string_view LastPathElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

// Splits on runs of white space, so leading, trailing and doubled blanks make no empty fields. The
// views point into `line` and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Walks one folder's entries in byte order of name, depth-first, noting the first
// program file; every folder is still walked so that a read error is reported.
Result<void> Walk(const Profile& profile, const fs::path& folder, std::optional<fs::path>& found) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.emplace_back(PathText(it->path().filename()), *it);
  }
  // A failed step ends the loop as well, so this check is what tells an error from the normal end
  // of the folder.
  if (ec) return std::unexpected(SystemError("readdir", folder, ec));
  // The system lists a folder in no fixed order. Sorting makes the choice repeatable: with a/prog
  // and b/prog, the one in a is found on every run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, entry] : entries) {
    // The entry itself is examined, not what a link points to, so a link to a folder is not walked
    // into and cannot cause a loop.
    const auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(SystemError("lstat", entry.path(), ec));
    if (fs::is_directory(status)) {
      if (auto walked = Walk(profile, entry.path(), found); !walked) return walked;
    } else if (!found && profile.is_program(name)) {
      found = entry.path();
    }
  }
  return {};
}

Result<void> CopyBytes(std::ifstream& in, const fs::path& source, std::ofstream& out, const fs::path& target) {
  std::vector<char> buffer(kCopyBlock);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the stream's fail state, yet its bytes still
    // count. A file of 150 KiB is copied as 64, 64 and 22 KiB.
    const auto got = in.gcount();
    if (got > 0 && !out.write(buffer.data(), got)) return std::unexpected(SystemError("write", target, errno));
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error.
  if (in.bad()) return std::unexpected(SystemError("read", source, errno));
  return {};
}

std::string StartFailureText(const Profile& profile, const Result<platform::ProcessResult>& run,
                             std::chrono::milliseconds limit) {
  std::string run_error;
  if (!run) {
    run_error = run.error().message;
  } else if (run->timed_out) {
    // The limit is turned into fractional seconds, so 1500 ms is shown as 1.5 and not cut to 1.
    run_error = "no terminó en " + FormatNumber(std::chrono::duration<double>(limit).count()) + " s y se detuvo";
  } else {
    run_error = run->status_text();
  }
  if (profile.start_output == StartOutput::kDiscard) return run_error;
  // The collected output says why; a program that printed nothing leaves the way it ended.
  std::string output = run ? Trim(run->stdout_data) : std::string();
  return output.empty() ? run_error : output;
}

Error Stopped() { return MakeError(ErrorKind::kCancelled, "detenido"); }

}  // namespace

// Decides by presence: the path, with links followed, must exist, not be a folder and hold at
// least one byte. An empty file counts as missing, and permission bits are not looked at.
bool FileIsExecutable(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

std::string ReleaseLocation(const std::string& environment_variable, std::string_view build_setting) {
  // A variable that is set but blank counts as unset and falls back to the build setting.
  if (auto value = platform::GetEnv(environment_variable); value && !TrimView(*value).empty()) return Trim(*value);
  return std::string(build_setting);
}

Result<std::string> HttpText(const std::string& url, const Options& options) {
  auto request = GetRequest(url, options);
  request.max_body_bytes = options.max_checksum_list_bytes;
  auto response = httpclient::Send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return std::unexpected(StatusError(url, *response));
  // A shortened list is refused, since it could lack the asset's line or end in the middle of one.
  if (response->body_cut) {
    return Fail(ErrorKind::kInvalidArgument, "descarga " + url + ": la respuesta pasa de " +
                                                 std::to_string(options.max_checksum_list_bytes) + " bytes");
  }
  return std::move(response->body);
}

// On success the file belongs to the caller, who must remove it; on failure the guard has already
// done so.
Result<fs::path> DownloadAsset(const Profile& profile, std::string_view asset_name, const Options& options) {
  auto scratch = CreateScratchFile(options, profile.download_prefix);
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  const fs::path path = std::move(scratch->first);
  ScratchGuard remove_on_failure(path);
  std::ofstream out = std::move(scratch->second);  // closed before the guard removes the file

  bool write_failed = false;
  int write_errno = 0;
  auto request = GetRequest(profile.release_url + "/" + std::string(asset_name), options);
  request.on_body = [&out, &write_failed, &write_errno](std::string_view piece) {
    if (out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) return true;
    write_failed = true;
    // errno is saved at once, before the HTTP code that runs after this callback can change it.
    write_errno = errno;
    return false;
  };
  auto response = httpclient::Send(request);
  // Checked before the response because refusing a piece also breaks off the transfer, and the
  // disk error is the real cause.
  if (write_failed) return std::unexpected(SystemError("write", path, write_errno));
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return std::unexpected(StatusError(asset_name, *response));
  // Closing flushes what is still buffered, so a full disk may show up only here.
  out.close();
  if (!out) return std::unexpected(SystemError("close", path, errno));
  remove_on_failure.Keep();
  return path;
}

Result<std::string> ChecksumForAsset(std::string_view checksum_list, std::string_view asset_name) {
  std::size_t start = 0;
  // The last line needs no newline: its end becomes the list's size, and the next start, one past
  // that, ends the loop.
  while (start <= checksum_list.size()) {
    auto end = checksum_list.find('\n', start);
    if (end == std::string_view::npos) end = checksum_list.size();
    const auto fields = Fields(checksum_list.substr(start, end - start));
    if (fields.size() >= 2) {
      const auto name = fields.back();
      // The first field is the digest and the last the name, with or without folders: "ab12
      // ./dist/app.zip" gives "ab12" for "app.zip". The first matching line wins.
      if (name == asset_name || LastPathElement(name) == asset_name) return std::string(fields.front());
    }
    start = end + 1;
  }
  return Fail(ErrorKind::kNotFound, "checksum no encontrado para " + std::string(asset_name));
}

Result<std::string> FileSHA256(const fs::path& path) { return crypto::Sha256FileHex(path); }

Result<fs::path> FindBinary(const Profile& profile, const fs::path& folder) {
  std::optional<fs::path> found;
  if (auto walked = Walk(profile, folder, found); !walked) return std::unexpected(std::move(walked.error()));
  if (!found) return Fail(ErrorKind::kNotFound, profile.missing_message);
  return *found;
}

Result<void> CopyFileMode(const fs::path& source, const fs::path& target, fs::perms mode) {
  if (auto parents = CreateDirectories(target.parent_path()); !parents) return std::unexpected(parents.error());
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(SystemError("open", source, errno));
  // The copy is made under a scratch name beside the target and renamed over it
  // complete: a failure part-way leaves nothing that the presence test would take
  // for the program.
  auto random = RandomPart();
  if (!random) return std::unexpected(std::move(random.error()));
  // Being in the target's own folder keeps the rename within one file system. For a target "app"
  // the name is ".app.tmp-" and 16 hex digits.
  const fs::path scratch = target.parent_path() / PathFromText("." + PathText(target.filename()) + ".tmp-" + *random);
  std::ofstream opened = platform::CreateNewFileStream(scratch);
  if (!opened) return std::unexpected(SystemError("open", scratch, errno));
  // Armed only once the file has been created here, so a name that was already taken is not
  // deleted.
  ScratchGuard remove_on_failure(scratch);
  std::ofstream out = std::move(opened);  // closed before the guard removes the file
  if (auto copied = CopyBytes(in, source, out, scratch); !copied) return copied;
  out.close();
  if (!out) return std::unexpected(SystemError("close", scratch, errno));
  std::error_code ec;
  // The mode is set before the rename, so the target never appears under its final name without
  // its permission bits.
  fs::permissions(scratch, mode, ec);
  if (ec) return std::unexpected(SystemError("chmod", scratch, ec));
  fs::rename(scratch, target, ec);
  if (ec && fs::exists(target)) {
    // Where a rename does not replace an existing file (Windows runtimes), the old
    // target (empty, or it would not be fetched again) goes first.
    std::error_code removed;
    // If the old target cannot be removed, `ec` still holds the first rename's error, which is the
    // one reported. A second rename that succeeds clears it.
    if (fs::remove(target, removed)) fs::rename(scratch, target, ec);
  }
  if (ec) return std::unexpected(SystemError("rename", target, ec));
  remove_on_failure.Keep();
  return {};
}

// Starts the installed program with "--version" and removes it on any failure, a stop included, so
// that a later presence test finds nothing and the install is tried again. Whatever the target
// held before is already gone by then.
Result<void> VerifyBinary(const Profile& profile, const fs::path& target, const Options& options) {
  platform::ProcessOptions run;
  run.program = target;
  run.args = {"--version"};
  run.timeout = options.start_check_timeout;
  run.stop = options.stop;
  if (profile.start_output == StartOutput::kCollect) {
    run.merge_stderr = true;
    run.max_output_bytes = kStartOutputBytes;
  } else {
    run.max_output_bytes = 0;
  }
  platform::ProcessLauncher& launcher = options.launcher != nullptr ? *options.launcher : platform::SystemLauncher();
  auto result = launcher.Run(run);
  if (result && result->success() && !result->timed_out && !result->stopped) return {};

  std::error_code ignored;
  fs::remove(target, ignored);
  // A stop is reported as cancelled, apart from the failures of the program itself.
  if (result && result->stopped) return Fail(ErrorKind::kCancelled, profile.start_failure_prefix + "detenido");
  return Fail(ErrorKind::kUnavailable,
              profile.start_failure_prefix + StartFailureText(profile, result, options.start_check_timeout));
}

Result<void> Install(const Profile& profile, std::string_view asset_name, const fs::path& target,
                     const Options& options) {
  if (options.stop.stop_requested()) return std::unexpected(Stopped());
  // The small list comes first, so an asset without a checksum fails before its download begins.
  auto list = HttpText(profile.release_url + "/" + profile.checksum_list, options);
  if (!list) return std::unexpected(std::move(list.error()));
  auto expected = ChecksumForAsset(*list, asset_name);
  if (!expected) return std::unexpected(std::move(expected.error()));

  auto download = DownloadAsset(profile, asset_name, options);
  if (!download) return std::unexpected(std::move(download.error()));
  ScratchGuard remove_download(*download);
  auto digest = FileSHA256(*download);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Hex digits may come in either case, so "AB12" and "ab12" are equal. This must stay ahead of
  // unpacking, so that an archive with the wrong digest is never opened.
  if (AsciiLower(*digest) != AsciiLower(*expected)) {
    return Fail(ErrorKind::kInvalidArgument, "checksum distinto para " + std::string(asset_name));
  }

  auto folder = CreateScratchFolder(options, profile.unpack_prefix);
  if (!folder) return std::unexpected(std::move(folder.error()));
  ScratchGuard remove_folder(*folder);
  // The asset's name alone picks the reader: anything not ending in ".zip" is read as a
  // gzip-compressed tar. The profile's file mode applies only to that second kind.
  auto unpacked = asset_name.ends_with(".zip")
                      ? ExtractZip(*download, *folder, options.unpack_limits)
                      : ExtractTarGz(*download, *folder, profile.tar_file_mode, options.unpack_limits);
  if (!unpacked) return unpacked;
  auto program = FindBinary(profile, *folder);
  if (!program) return std::unexpected(std::move(program.error()));
  // Unpacking is not given the stop signal, so a stop during it is noticed here, the last point
  // before the target is touched.
  if (options.stop.stop_requested()) return std::unexpected(Stopped());
  if (auto copied = CopyFileMode(*program, target, fs::perms(0755)); !copied) return copied;
  return VerifyBinary(profile, target, options);
}

}  // namespace nexadel::release
