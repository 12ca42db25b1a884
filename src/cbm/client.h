#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cbm/scores.h"
#include "common/json.h"

namespace nexadel::cbm {

inline constexpr std::string_view kStatusMissing = "missing";
inline constexpr std::string_view kStatusIndexing = "indexing";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusError = "error";

// The error of a search while the index run (or another search) holds the program.
inline constexpr std::string_view kErrorIndexing = "indexando";
// The error of a search when no code index program is known.
inline constexpr std::string_view kErrorNotInstalled = "codebase memory no está instalado";

struct StatusReport {
  std::string status;  // "missing", "indexing", "ready" or "error"
  std::string detail;
};

// What the search and describe tools need of the code index; tests of the tools
// may put a fake behind it.
class CodeIndex {
 public:
  virtual ~CodeIndex() = default;
  virtual StatusReport Status() const = 0;
  // A code search: the result of the program (any JSON value) or an error text,
  // "indexando" at once while another call holds the program.
  virtual std::expected<Json, std::string> SearchCode(std::string_view pattern, std::string_view path_filter,
                                                      int limit) = 0;
};

// Limits of one call of the code index program; a call that runs out is killed
// and fails, so that a hung program cannot hold the program lock for good.
struct CliTimeouts {
  std::chrono::milliseconds index{std::chrono::minutes(10)};
  std::chrono::milliseconds search{std::chrono::seconds(30)};
};

// Places the code index program at the given path, or says why it could not.
using EnsureBinaryFn = std::function<std::expected<void, std::string>(const std::filesystem::path& target)>;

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
  // `ensure_binary` empty: no program can be fetched.
  Client(std::filesystem::path binary_path, std::filesystem::path destination_path,
         std::filesystem::path cache_directory, std::string project_name, std::string index_mode,
         CliTimeouts timeouts = {}, EnsureBinaryFn ensure_binary = {});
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

  std::expected<Json, std::string> SearchCode(std::string_view pattern, std::string_view path_filter,
                                              int limit) override;

 private:
  void indexLibrary(bool allow_download);
  std::expected<Json, std::string> runCli(std::string_view tool, const Json& arguments,
                                          std::chrono::milliseconds timeout);
  std::vector<std::pair<std::string, std::string>> environment() const;
  std::filesystem::path currentBinary() const;
  std::filesystem::path allowedRoot() const;
  void setBinary(std::filesystem::path path);
  void setStatus(std::string status, std::string detail);

  std::mutex mutex_;  // the program lock: one child at a time
  // Guards binary_path_, status_, status_detail_ (and allowed_root_, set once by
  // StartIndex, so that a search that comes first reads it safely).
  mutable std::shared_mutex status_mutex_;
  std::filesystem::path binary_path_;
  const std::filesystem::path destination_path_;
  const std::filesystem::path cache_directory_;
  std::filesystem::path allowed_root_;
  const std::string project_name_;
  const std::string index_mode_;
  const CliTimeouts timeouts_;
  const EnsureBinaryFn ensure_binary_;
  std::string status_;
  std::string status_detail_;
  std::stop_source shutdown_;  // ends a running call (killing its child) on destruction
  std::jthread index_task_;
};

// Internal steps, exposed for tests.
// The last JSON value of the program's trimmed output: the whole text, or else the
// last non-blank line that is JSON; "salida CBM sin JSON" when none is.
std::expected<Json, std::string> parseJSONOutput(std::string_view trimmed_output);
// The result inside an MCP text-content envelope; anything else unchanged.
Json unwrapEnvelope(Json value);

}  // namespace nexadel::cbm
