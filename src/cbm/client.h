#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cbm/scores.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "platform/process_launcher.h"

namespace nexadel::cbm {

// Where the code index stands.
enum class IndexStatus { kMissing, kIndexing, kReady, kError };

// The status as replies write it: "missing", "indexing", "ready" or "error".
std::string_view StatusText(IndexStatus status);

// The error of a search while the index run (or another search) holds the program.
inline constexpr std::string_view kErrorIndexing = "indexando";
// The error of a search when no code index program is known.
inline constexpr std::string_view kErrorNotInstalled = "codebase memory no está instalado";

struct StatusReport {
  IndexStatus status = IndexStatus::kMissing;
  std::string detail;
};

// What the search and describe tools need of the code index; tests of the tools
// may put a fake behind it.
class CodeIndex {
 public:
  virtual ~CodeIndex() = default;
  virtual StatusReport Status() const = 0;
  // A code search: the result of the program (any JSON value) or an error: kBusy
  // "indexando" at once while another call holds the program, kNotFound when no
  // program is known. `stop` ends a running search (kCancelled).
  virtual Result<Json> SearchCode(std::string_view pattern, std::string_view path_filter, int limit,
                                  std::stop_token stop) = 0;
};

// Limits of one call of the code index program; a call that runs out is killed
// and fails, so that a hung program cannot hold the program lock for good.
struct CliTimeouts {
  std::chrono::milliseconds index{std::chrono::minutes(10)};
  std::chrono::milliseconds search{std::chrono::seconds(30)};
};

// Places the code index program at the given path, or says why it could not.
using EnsureBinaryFn = std::function<Result<void>(const std::filesystem::path& target)>;

// The text of the index run's status when downloading is allowed but this build
// has no way to fetch the program.
inline constexpr std::string_view kErrorNoDownload =
    "codebase memory no está instalado: esta versión no puede descargarlo";

// The client of the external code index program (codebase-memory-mcp), driven
// through its command line: one child process per call, one at a time.
class Client final : public CodeIndex {
 public:
  // `binary_path` empty: no program known (status "missing"). `destination_path`
  // is where a fetched program is placed when downloading is allowed.
  // `ensure_binary` empty: no program can be fetched. The time limits run on
  // `clock`; the program starts through `launcher`.
  Client(std::filesystem::path binary_path, std::filesystem::path destination_path,
         std::filesystem::path cache_directory, std::string project_name, std::string index_mode,
         CliTimeouts timeouts = {}, EnsureBinaryFn ensure_binary = {}, Clock& clock = RealClock(),
         platform::ProcessLauncher& launcher = platform::SystemLauncher());
  // Stops a running call (killing its child) and waits for the index task.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  StatusReport Status() const override;

  // Indexes the library folder once, on a background task; returns at once.
  // Call it once per process.
  void StartIndex(std::filesystem::path library_directory, bool allow_download);

  // Waits until the index task started by StartIndex has ended (no-op without one).
  void WaitForIndex();

  // Ends a running call (killing its child) and makes later calls fail at once.
  void Stop();

  Result<Json> SearchCode(std::string_view pattern, std::string_view path_filter, int limit,
                          std::stop_token stop) override;

 private:
  void IndexLibrary(bool allow_download);
  Result<Json> RunCli(std::string_view tool, const Json& arguments, std::chrono::milliseconds timeout,
                      std::stop_token caller_stop) REQUIRES(cli_mutex_);
  std::vector<std::pair<std::string, std::string>> Environment() const;
  std::filesystem::path CurrentBinary() const;
  std::filesystem::path AllowedRoot() const;
  void SetBinary(std::filesystem::path path);
  void SetStatus(IndexStatus status, std::string detail);

  Mutex cli_mutex_;  // the program lock: one child at a time
  mutable SharedMutex status_mutex_;
  std::filesystem::path binary_path_ GUARDED_BY(status_mutex_);
  // Set once by StartIndex; a search that comes before it reads it too.
  std::filesystem::path allowed_root_ GUARDED_BY(status_mutex_);
  IndexStatus status_ GUARDED_BY(status_mutex_);
  std::string status_detail_ GUARDED_BY(status_mutex_);
  const std::filesystem::path destination_path_;
  const std::filesystem::path cache_directory_;
  const std::string project_name_;
  const std::string index_mode_;
  const CliTimeouts timeouts_;
  const EnsureBinaryFn ensure_binary_;
  Clock& clock_;
  platform::ProcessLauncher& launcher_;
  std::stop_source shutdown_;  // ends a running call (killing its child) on Stop and destruction
  std::jthread index_task_;
};

// Internal steps, open for tests.
namespace detail {
// The last JSON value of the program's trimmed output: the whole text, or else the
// last non-blank line that is JSON; "salida CBM sin JSON" when none is.
Result<Json> ParseJsonOutput(std::string_view trimmed_output);
// The result inside an MCP text-content envelope; anything else unchanged.
Json UnwrapEnvelope(Json value);
}  // namespace detail

}  // namespace nexadel::cbm
