#include "update/update.h"

#include <cerrno>
#include <fstream>

#include "build_settings.h"
#include "common/files.h"
#include "common/installed_version.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "httpclient/http_client.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace nexadel::update {
namespace {

namespace fs = std::filesystem;

// Removes a scratch file when the scope ends, unless it was kept.
class ScratchFile {
 public:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  ~ScratchFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const fs::path& path() const { return path_; }
  void Set(fs::path path) { path_ = std::move(path); }
  void Keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Where the first JSON value of the text ends: a scan of brackets outside
// strings, or up to the first delimiter for a scalar; the whole text when it
// cannot tell, so that the parser reports what is wrong.
std::size_t EndOfFirstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',')) {
      return i;
    }
  }
  return text.size();
}

Result<std::string> StringMember(const Json& object, const char* key, std::string_view where) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Fail(ErrorKind::kInvalidArgument, "version.json: " + std::string(where) + "\"" + key + "\" no es un texto");
  }
  return found->get<std::string>();
}

Result<PlatformRelease> DecodePlatform(const std::string& key, const Json& entry) {
  PlatformRelease release;
  if (entry.is_null()) return release;
  if (!entry.is_object()) return Fail(ErrorKind::kInvalidArgument, "version.json: \"" + key + "\" no es un objeto");
  const std::string where = "\"" + key + "\": ";
  auto version = StringMember(entry, "version", where);
  if (!version) return std::unexpected(version.error());
  auto file = StringMember(entry, "file", where);
  if (!file) return std::unexpected(file.error());
  auto sha256 = StringMember(entry, "sha256", where);
  if (!sha256) return std::unexpected(sha256.error());
  release.version = std::move(*version);
  release.file = std::move(*file);
  release.sha256 = std::move(*sha256);
  return release;
}

}  // namespace

Result<ReleaseIndex> DecodeIndex(std::string_view body) {
  auto value = ParseJson(body.substr(0, EndOfFirstValue(body)));
  if (!value) return Fail(ErrorKind::kInvalidArgument, "version.json: " + value.error());
  ReleaseIndex index;
  if (value->is_null()) return index;
  if (!value->is_object()) return Fail(ErrorKind::kInvalidArgument, "version.json: no es un objeto");
  auto version = StringMember(*value, "version", "");
  if (!version) return std::unexpected(version.error());
  index.version = std::move(*version);
  const auto platforms = value->find("platforms");
  if (platforms == value->end() || platforms->is_null()) return index;
  if (!platforms->is_object()) return Fail(ErrorKind::kInvalidArgument, "version.json: \"platforms\" no es un objeto");
  for (const auto& [key, entry] : platforms->items()) {
    auto release = DecodePlatform(key, entry);
    if (!release) return std::unexpected(release.error());
    index.platforms.emplace(key, std::move(*release));
  }
  return index;
}

namespace {

Result<std::string> RandomPart() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes) return Fail(ErrorKind::kInternal, "no se pudo obtener un nombre aleatorio para un archivo temporal");
  return crypto::HexEncode(*bytes);
}

Result<std::pair<fs::path, std::ofstream>> CreateScratchBeside(const fs::path& executable) {
  auto random = RandomPart();
  if (!random) return std::unexpected(random.error());
  fs::path path = executable.parent_path() / ("nexadel-update-" + *random);
  std::ofstream out = platform::CreateNewFileStream(path);
  if (!out) return std::unexpected(SystemError("open", path, errno));
  return std::pair{std::move(path), std::move(out)};
}

// Streams the body into the scratch file while hashing it; what arrived must be
// all of it: no more than the limit and, when announced, the announced length.
Result<void> ReceiveBinary(const Options& options, const PlatformRelease& release, const fs::path& executable,
                           ScratchFile& scratch) {
  const std::string url = options.base_url + release.file;
  std::optional<std::ofstream> out;
  crypto::Sha256 digest;
  std::uint64_t received = 0;
  bool too_long = false;
  std::optional<Error> write_error;
  httpclient::Request request;
  request.url = url;
  request.timeout = options.download_timeout;
  request.max_redirects = 10;
  request.stop = options.stop;
  request.on_body = [&](std::string_view piece) {
    if (!out) {
      auto created = CreateScratchBeside(executable);
      if (!created) {
        write_error = created.error();
        return false;
      }
      scratch.Set(created->first);
      out = std::move(created->second);
    }
    if (piece.size() > options.max_binary_bytes - received) {
      too_long = true;
      return false;
    }
    received += piece.size();
    digest.Update(piece);
    if (!out->write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
      write_error = SystemError("write", scratch.path(), errno);
      return false;
    }
    return true;
  };
  auto response = httpclient::Send(request);
  if (write_error) return std::unexpected(*write_error);
  if (too_long) {
    return Fail(ErrorKind::kInvalidArgument,
                "binario: la descarga pasa de " + std::to_string(options.max_binary_bytes) + " bytes");
  }
  if (!response && received > 0) {
    // The connection ended before the announced length (the client says so in its own words).
    return Fail(ErrorKind::kIo, "binario incompleto: llegaron " + std::to_string(received) + " bytes (" +
                                    response.error().text() + ")");
  }
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return Fail(ErrorKind::kUnavailable, "binario " + std::to_string(response->status));
  if (!out) {
    auto created = CreateScratchBeside(executable);
    if (!created) return std::unexpected(created.error());
    scratch.Set(created->first);
    out = std::move(created->second);
  }
  if (response->content_length && *response->content_length != received) {
    return Fail(ErrorKind::kIo, "binario incompleto: llegaron " + std::to_string(received) + " de " +
                                    std::to_string(*response->content_length) + " bytes");
  }
  out->close();
  if (!*out) return std::unexpected(SystemError("close", scratch.path(), errno));
  if (!release.sha256.empty()) {
    const std::string actual = digest.FinishHex();
    if (actual != release.sha256) {
      return Fail(ErrorKind::kInvalidArgument, "binario: sha256 " + actual + " no coincide con " + release.sha256);
    }
  }
  return {};
}

}  // namespace

Result<void> SwapExecutable(const fs::path& scratch, const fs::path& executable) {
  std::error_code ec;
  fs::permissions(scratch, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(SystemError("chmod", scratch, ec));
  fs::path backup = executable;
  backup += ".previous";
  fs::remove(backup, ec);
  // The backup as a second name of the old file, then the new file renamed over
  // the old name: at no moment is there no program under that name.
  if (fs::create_hard_link(executable, backup, ec); !ec) {
    fs::rename(scratch, executable, ec);
    if (!ec) return {};
    fs::remove(backup, ec);
  }
  // Where a running program cannot be replaced (Windows) or the folder holds no
  // links: the old file moves aside first.
  fs::rename(executable, backup, ec);
  if (ec) return std::unexpected(SystemError("rename", executable, ec));
  fs::rename(scratch, executable, ec);
  if (ec) {
    const Error failed = SystemError("rename", scratch, ec);
    std::error_code ignored;
    fs::rename(backup, executable, ignored);
    return std::unexpected(failed);
  }
  return {};
}

Result<void> RecordInstalledVersion(const fs::path& data_directory, std::string_view version) {
  return WriteFileAtomic(data_directory / "release-version", std::string(version) + "\n", fs::perms(0644));
}

namespace {

fs::path RunningExecutable(const Options& options) {
  if (!options.executable.empty()) return options.executable;
  return platform::ExecutablePath();
}

fs::path Absolute(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// A folder as compared with the executable's, whose links are resolved.
fs::path Resolved(const fs::path& folder) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(Absolute(folder), ec);
  return ec ? Absolute(folder) : resolved;
}

std::string WithoutTrailingSeparator(const fs::path& folder) {
  std::string text = PathText(folder);
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace

std::string Options::UpdateBaseURL() {
  std::string base;
  if (auto value = platform::GetEnv("NEXADEL_UPDATE_BASE_URL"); value && !TrimView(*value).empty()) {
    base = Trim(*value);
  } else if (!settings::kUpdateBaseURL.empty()) {
    base = std::string(settings::kUpdateBaseURL);
  } else {
    base = "https://" + std::string(settings::kTunnelHost) + "/releases/";
  }
  if (!base.ends_with('/')) base += '/';
  return base;
}

std::string Options::PlatformKey() {
  return std::string(settings::kTargetOS) + "-" + std::string(settings::kTargetArch);
}

bool Newer(std::string_view candidate, std::string_view installed) {
  candidate = TrimView(candidate);
  installed = TrimView(installed);
  if (candidate.empty()) return false;
  if (installed.empty()) return true;
  return candidate > installed;
}

Result<ReleaseIndex> FetchIndex(const Options& options) {
  httpclient::Request request;
  request.url = options.base_url + "version.json";
  request.timeout = options.index_timeout;
  request.max_redirects = 10;
  request.max_body_bytes = options.max_index_bytes;
  request.stop = options.stop;
  auto response = httpclient::Send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return Fail(ErrorKind::kUnavailable, "version.json " + std::to_string(response->status));
  }
  return DecodeIndex(response->body);
}

Result<void> DownloadBinary(const Options& options, const PlatformRelease& release, const fs::path& executable) {
  ScratchFile scratch{fs::path()};
  if (auto received = ReceiveBinary(options, release, executable, scratch); !received) return received;
  if (auto swapped = SwapExecutable(scratch.path(), executable); !swapped) return swapped;
  scratch.Keep();
  return {};
}

Result<fs::path> InstalledExecutable(const fs::path& data_directory, const Options& options) {
  const fs::path executable = RunningExecutable(options);
  if (!executable.empty() && WithoutTrailingSeparator(Resolved(executable).parent_path()) ==
                                 WithoutTrailingSeparator(Resolved(data_directory))) {
    return executable;
  }
  return Fail(ErrorKind::kInvalidArgument, "binario fuera de la carpeta instalada");
}

Result<std::optional<Installed>> Apply(const fs::path& data_directory, const Options& options) {
  auto executable = InstalledExecutable(data_directory, options);
  if (!executable) return std::nullopt;
  auto index = FetchIndex(options);
  if (!index) return std::unexpected(index.error());
  const auto entry = index->platforms.find(options.platform_key);
  if (entry == index->platforms.end()) return std::nullopt;
  const PlatformRelease& release = entry->second;
  if (TrimView(release.version).empty() || TrimView(release.file).empty()) return std::nullopt;
  if (!Newer(release.version, InstalledVersion(data_directory))) return std::nullopt;
  if (auto downloaded = DownloadBinary(options, release, *executable); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  if (auto recorded = RecordInstalledVersion(data_directory, release.version); !recorded) {
    return std::unexpected(recorded.error());
  }
  LogLine("nexadel actualizado a " + release.version + ", reiniciando");
  return Installed{release.version, *executable};
}

Watcher::Watcher(fs::path data_directory, WatchOptions options)
    : thread_([data_directory = std::move(data_directory), options = std::move(options)](std::stop_token stop) mutable {
        options.update.stop = stop;
        if (!options.clock->SleepFor(options.first_delay, stop)) return;
        while (true) {
          auto applied = Apply(data_directory, options.update);
          if (stop.stop_requested()) return;
          if (!applied) {
            LogLine("actualizacion nexadel: " + applied.error().text());
          } else if (*applied) {
            if (options.on_installed) options.on_installed(**applied);
            return;
          }
          if (!options.clock->SleepFor(options.interval, stop)) return;
        }
      }) {}

void Watcher::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace nexadel::update
