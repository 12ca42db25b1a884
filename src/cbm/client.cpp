#include "cbm/client.h"

#include <initializer_list>

#include "common/files.h"
#include "common/strings.h"
#include "platform/process.h"
#include "steptrace/step_trace.h"

namespace nexadel::cbm {
namespace {

std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool IsBlank(const std::filesystem::path& path) { return TrimView(Utf8(path)).empty(); }

std::string_view firstText(std::initializer_list<std::string_view> texts) {
  for (const auto text : texts) {
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<Json> ParseWhole(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string CliError(std::string_view tool, std::string_view text) {
  return "CBM cli " + std::string(tool) + ": " + std::string(text);
}

std::string Seconds(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  return FormatNumber(seconds);
}

}  // namespace

std::expected<Json, std::string> parseJSONOutput(std::string_view trimmed_output) {
  if (auto whole = ParseWhole(trimmed_output)) return std::move(*whole);
  std::size_t end = trimmed_output.size();
  while (true) {
    const auto newline = end == 0 ? std::string_view::npos : trimmed_output.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = TrimView(trimmed_output.substr(begin, end - begin));
    if (!line.empty()) {
      if (auto value = ParseWhole(line)) return std::move(*value);
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return std::unexpected(std::string("salida CBM sin JSON"));
}

Json unwrapEnvelope(Json value) {
  if (!value.is_object()) return value;
  const auto content = value.find("content");
  if (content == value.end() || !content->is_array() || content->empty()) return value;
  const Json& first = content->front();
  if (!first.is_object()) return value;
  const auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return value;
  const auto& inner = text->get_ref<const std::string&>();
  if (auto parsed = ParseWhole(inner)) return std::move(*parsed);
  return Json{{"text", inner}};
}

Client::Client(std::filesystem::path binary_path, std::filesystem::path destination_path,
               std::filesystem::path cache_directory, std::string project_name, std::string index_mode,
               CliTimeouts timeouts, EnsureBinaryFn ensure_binary)
    : binary_path_(std::move(binary_path)),
      destination_path_(std::move(destination_path)),
      cache_directory_(std::move(cache_directory)),
      project_name_(std::move(project_name)),
      index_mode_(std::move(index_mode)),
      timeouts_(timeouts),
      ensure_binary_(std::move(ensure_binary)),
      status_(IsBlank(binary_path_) ? kStatusMissing : kStatusIndexing) {}

Client::~Client() {
  shutdown_.request_stop();
  if (index_task_.joinable()) index_task_.join();
}

StatusReport Client::Status() const {
  std::shared_lock lock(status_mutex_);
  return StatusReport{status_, status_detail_};
}

void Client::StartIndex(std::filesystem::path library_directory, bool allow_download) {
  if (index_task_.joinable()) return;  // one index run per process
  {
    std::unique_lock lock(status_mutex_);
    allowed_root_ = std::move(library_directory);
  }
  index_task_ = std::jthread([this, allow_download] { indexLibrary(allow_download); });
}

void Client::WaitForIndex() {
  if (index_task_.joinable()) index_task_.join();
}

void Client::indexLibrary(bool allow_download) {
  const auto trace = steptrace::StepTrace::Begin("indexar library");
  auto binary = currentBinary();
  if (IsBlank(binary) && allow_download) {
    auto placed = ensure_binary_ ? ensure_binary_(destination_path_)
                                 : std::expected<void, std::string>(std::unexpect, std::string(kErrorNoDownload));
    if (!placed) {
      setStatus(std::string(kStatusMissing), placed.error());
      trace.Fail(placed.error());
      return;
    }
    setBinary(destination_path_);
    binary = destination_path_;
  }
  if (IsBlank(binary)) {
    setStatus(std::string(kStatusMissing), std::string(kErrorNotInstalled));
    trace.End(kStatusMissing);
    return;
  }

  const std::string library = Utf8(allowedRoot());
  setStatus(std::string(kStatusIndexing), library);
  std::expected<Json, std::string> result;
  {
    std::lock_guard cli_lock(mutex_);
    const Json arguments{{"repo_path", library}, {"name", project_name_}, {"mode", index_mode_}};
    result = runCli("index_repository", arguments, timeouts_.index);
  }
  if (!result) {
    setStatus(std::string(kStatusError), result.error());
    trace.Fail(result.error());
    return;
  }
  setStatus(std::string(kStatusReady), library);
  trace.End(kStatusReady);
}

std::expected<Json, std::string> Client::SearchCode(std::string_view pattern, std::string_view path_filter,
                                                    int limit) {
  if (IsBlank(currentBinary())) return std::unexpected(std::string(kErrorNotInstalled));
  std::unique_lock cli_lock(mutex_, std::try_to_lock);
  if (!cli_lock.owns_lock()) return std::unexpected(std::string(kErrorIndexing));
  Json arguments{{"pattern", pattern},      {"project", project_name_}, {"mode", "compact"},
                 {"regex", false},          {"limit", limit}};
  if (!TrimView(path_filter).empty()) arguments["path_filter"] = path_filter;
  return runCli("search_code", arguments, timeouts_.search);
}

std::expected<Json, std::string> Client::runCli(std::string_view tool, const Json& arguments,
                                                std::chrono::milliseconds timeout) {
  if (auto created = CreateDirectories(cache_directory_, std::filesystem::perms(0755)); !created) {
    return std::unexpected(created.error());
  }
  platform::ProcessOptions options;
  options.program = currentBinary();
  options.args = {"cli", "--json", std::string(tool)};
  options.stdin_data = Dump(arguments);
  options.environment = environment();
  options.timeout = timeout;
  options.stop = shutdown_.get_token();
  auto run = platform::RunProcess(options);
  if (run && run->timed_out) {
    return std::unexpected(CliError(tool, "no respondió en " + Seconds(timeout) + " s y se detuvo"));
  }
  if (run && run->stopped) return std::unexpected(CliError(tool, "detenido al cerrar el programa"));

  const std::string out = run ? Trim(run->stdout_data) : std::string();
  const std::string err = run ? Trim(run->stderr_data) : std::string();
  if (!run || !run->success()) {
    const std::string run_error = run ? run->status_text() : run.error();
    return std::unexpected(CliError(tool, firstText({err, out, run_error})));
  }
  if (out.empty()) return Json{{"ok", true}};
  auto parsed = parseJSONOutput(out);
  if (!parsed) return Json{{"raw", out}};
  return unwrapEnvelope(std::move(*parsed));
}

std::vector<std::pair<std::string, std::string>> Client::environment() const {
  return {
      {"CBM_CACHE_DIR", Utf8(cache_directory_)},
      {"CBM_ALLOWED_ROOT", Utf8(allowedRoot())},
      {"CBM_LOG_LEVEL", "warn"},
  };
}

std::filesystem::path Client::currentBinary() const {
  std::shared_lock lock(status_mutex_);
  return binary_path_;
}

std::filesystem::path Client::allowedRoot() const {
  std::shared_lock lock(status_mutex_);
  return allowed_root_;
}

void Client::setBinary(std::filesystem::path path) {
  std::unique_lock lock(status_mutex_);
  binary_path_ = std::move(path);
}

void Client::setStatus(std::string status, std::string detail) {
  std::unique_lock lock(status_mutex_);
  status_ = std::move(status);
  status_detail_ = std::move(detail);
}

}  // namespace nexadel::cbm
