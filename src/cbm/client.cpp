/*
 * Runs an external index program as one child process per call and turns its output into JSON or
 * an error. A background task may first place the program, then indexes the library; searches go
 * through the same RunCli step. cli_mutex_ is held for a whole call, while status_mutex_ guards
 * the path and status fields only for brief reads and writes. RunCli takes status_mutex_ while
 * cli_mutex_ is held, so the two must not be taken in the opposite order.
 */
#include "cbm/client.h"

#include <initializer_list>

#include "common/files.h"
#include "common/strings.h"
#include "steptrace/step_trace.h"

namespace nexadel::cbm {
namespace {

bool IsBlank(const std::filesystem::path& path) { return TrimView(PathText(path)).empty(); }

// Returns a view into one of the arguments, so the text's owner must outlive its use. When all are
// empty, the result is empty too.
std::string_view FirstText(std::initializer_list<std::string_view> texts) {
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

std::unexpected<Error> CliError(ErrorKind kind, std::string_view tool, std::string_view text) {
  return Fail(kind, "CBM cli " + std::string(tool) + ": " + std::string(text));
}

// Counts in fractional seconds, so a limit of 1500 ms is formatted from 1.5 rather than cut to 1.
std::string Seconds(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  return FormatNumber(seconds);
}

}  // namespace

std::string_view StatusText(IndexStatus status) {
  switch (status) {
    case IndexStatus::kMissing:
      return "missing";
    case IndexStatus::kIndexing:
      return "indexing";
    case IndexStatus::kReady:
      return "ready";
    case IndexStatus::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "error";
}

namespace detail {

Result<Json> ParseJsonOutput(std::string_view trimmed_output) {
  // Tried first so that one JSON value spread over several lines is taken whole before the line
  // scan.
  if (auto whole = ParseWhole(trimmed_output)) return std::move(*whole);
  std::size_t end = trimmed_output.size();
  while (true) {
    // Searches backwards from just before the previous line feed; the end == 0 test stops end - 1
    // from wrapping. In "log\n{}" the first pass finds the feed at 3 and parses "{}" from position
    // 4.
    const auto newline = end == 0 ? std::string_view::npos : trimmed_output.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = TrimView(trimmed_output.substr(begin, end - begin));
    if (!line.empty()) {
      if (auto value = ParseWhole(line)) return std::move(*value);
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return Fail(ErrorKind::kInvalidArgument, "salida CBM sin JSON");
}

// Looks only at the first content item. Text that is itself JSON is parsed and replaces the
// envelope; other text is returned as an object with a "text" member.
Json UnwrapEnvelope(Json value) {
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

}  // namespace detail

// status_ is worked out from the member binary_path_, because the parameter has been moved from by
// then; this relies on binary_path_ being declared before status_. The clock and launcher are kept
// by reference and must outlive the client.
Client::Client(std::filesystem::path binary_path, std::filesystem::path destination_path,
               std::filesystem::path cache_directory, std::string project_name, std::string index_mode,
               CliTimeouts timeouts, EnsureBinaryFn ensure_binary, Clock& clock, platform::ProcessLauncher& launcher)
    : binary_path_(std::move(binary_path)),
      status_(IsBlank(binary_path_) ? IndexStatus::kMissing : IndexStatus::kIndexing),
      destination_path_(std::move(destination_path)),
      cache_directory_(std::move(cache_directory)),
      project_name_(std::move(project_name)),
      index_mode_(std::move(index_mode)),
      timeouts_(timeouts),
      ensure_binary_(std::move(ensure_binary)),
      clock_(clock),
      launcher_(launcher) {}

Client::~Client() {
  // Stopping comes before the join; otherwise destruction could wait for a running index call to
  // reach its time limit.
  Stop();
  if (index_task_.joinable()) index_task_.join();
}

// A stop source cannot be reset, so this is final for the client's lifetime.
void Client::Stop() { shutdown_.request_stop(); }

StatusReport Client::Status() const {
  // One lock covers both fields, so a status is never paired with the detail of another.
  ReaderLock lock(status_mutex_);
  return StatusReport{status_, status_detail_};
}

void Client::StartIndex(std::filesystem::path library_directory, bool allow_download) {
  if (index_task_.joinable()) return;  // one index run per process
  {
    WriterLock lock(status_mutex_);
    // Stored before the thread starts, because IndexLibrary reads it for the arguments and the
    // child's environment.
    allowed_root_ = std::move(library_directory);
  }
  index_task_ = std::jthread([this, allow_download] { IndexLibrary(allow_download); });
}

void Client::WaitForIndex() {
  if (index_task_.joinable()) index_task_.join();
}

// Each way out records a final status: kMissing when no program can be had, kError when the call
// fails, kReady otherwise. Errors end up in the status detail, since no caller is waiting for a
// return value.
void Client::IndexLibrary(bool allow_download) {
  const auto trace = steptrace::StepTrace::Begin("indexar library");
  auto binary = CurrentBinary();
  // A known program is used as it is; fetching is tried only when the path is blank and
  // downloading is allowed.
  if (IsBlank(binary) && allow_download) {
    auto placed = ensure_binary_ ? ensure_binary_(destination_path_)
                                 : Result<void>(Fail(ErrorKind::kUnavailable, std::string(kErrorNoDownload)));
    if (!placed) {
      SetStatus(IndexStatus::kMissing, placed.error().message);
      trace.Fail(placed.error().message);
      return;
    }
    // Publishes the new path so that RunCli and later searches, which read it through
    // CurrentBinary, can use it.
    SetBinary(destination_path_);
    binary = destination_path_;
  }
  if (IsBlank(binary)) {
    SetStatus(IndexStatus::kMissing, std::string(kErrorNotInstalled));
    trace.End(StatusText(IndexStatus::kMissing));
    return;
  }

  const std::string library = PathText(AllowedRoot());
  SetStatus(IndexStatus::kIndexing, library);
  Result<Json> result;
  {
    // Waits for a search in progress to finish, then holds the program for the whole index run,
    // during which SearchCode reports busy.
    MutexLock cli_lock(cli_mutex_);
    const Json arguments{{"repo_path", library}, {"name", project_name_}, {"mode", index_mode_}};
    result = RunCli("index_repository", arguments, timeouts_.index, {});
  }
  if (!result) {
    SetStatus(IndexStatus::kError, result.error().message);
    trace.Fail(result.error().message);
    return;
  }
  SetStatus(IndexStatus::kReady, library);
  trace.End(StatusText(IndexStatus::kReady));
}

// Does not look at the index status: a known program and a free lock are enough to send the query.
// The program check comes first, so a missing program is reported as such and not as busy.
Result<Json> Client::SearchCode(std::string_view pattern, std::string_view path_filter, int limit,
                                std::stop_token stop) {
  if (IsBlank(CurrentBinary())) return Fail(ErrorKind::kNotFound, std::string(kErrorNotInstalled));
  if (!cli_mutex_.try_lock()) return Fail(ErrorKind::kBusy, std::string(kErrorIndexing));
  // Takes over the mutex that try_lock has already locked, so that every return path releases it.
  MutexLock cli_lock(cli_mutex_, std::adopt_lock);
  Json arguments{{"pattern", pattern},      {"project", project_name_}, {"mode", "compact"},
                 {"regex", false},          {"limit", limit}};
  if (!TrimView(path_filter).empty()) arguments["path_filter"] = path_filter;
  return RunCli("search_code", arguments, timeouts_.search, std::move(stop));
}

Result<Json> Client::RunCli(std::string_view tool, const Json& arguments, std::chrono::milliseconds timeout,
                            std::stop_token caller_stop) {
  if (auto created = CreateDirectories(cache_directory_, std::filesystem::perms(0755)); !created) {
    return std::unexpected(created.error());
  }
  // Either the caller going away or the client shutting down ends the call.
  std::stop_source end_call;
  // A stop callback runs at once if its token is already stopped, so a call made after Stop begins
  // with its stop already requested. Both callbacks refer to end_call, which must be declared
  // before them so that it is destroyed after them.
  std::stop_callback on_caller_stop(caller_stop, [&end_call] { end_call.request_stop(); });
  std::stop_callback on_shutdown(shutdown_.get_token(), [&end_call] { end_call.request_stop(); });
  platform::ProcessOptions options;
  options.program = CurrentBinary();
  options.args = {"cli", "--json", std::string(tool)};
  // The arguments travel as JSON on standard input, so patterns and paths need no command-line
  // quoting.
  options.stdin_data = Dump(arguments);
  options.environment = Environment();
  options.stop = end_call.get_token();
  auto run = platform::RunWithTimeLimit(launcher_, clock_, std::move(options), timeout);
  // Time-outs and stops are told apart before the exit status is looked at, so a child ended on
  // purpose is not reported as an ordinary failure.
  if (run && run->timed_out) {
    return CliError(ErrorKind::kTimeout, tool, "no respondió en " + Seconds(timeout) + " s y se detuvo");
  }
  if (run && run->stopped) {
    // Shutdown takes precedence when the caller has cancelled as well.
    if (shutdown_.stop_requested()) return CliError(ErrorKind::kCancelled, tool, "detenido al cerrar el programa");
    return CliError(ErrorKind::kCancelled, tool, "detenido: se canceló la llamada");
  }

  const std::string out = run ? Trim(run->stdout_data) : std::string();
  const std::string err = run ? Trim(run->stderr_data) : std::string();
  if (!run) return CliError(run.error().kind, tool, FirstText({err, out, run.error().message}));
  // Prefers the program's own words: standard error, then standard output, and the exit status
  // text only when both are blank.
  if (!run->success()) return CliError(ErrorKind::kUnavailable, tool, FirstText({err, out, run->status_text()}));
  // Success without output still has to give a JSON value, so it becomes an object with "ok" set
  // to true.
  if (out.empty()) return Json{{"ok", true}};
  auto parsed = detail::ParseJsonOutput(out);
  // Output with no JSON in it does not fail the call; the trimmed text is handed back under "raw".
  if (!parsed) return Json{{"raw", out}};
  return detail::UnwrapEnvelope(std::move(*parsed));
}

// Built anew for each call because the allowed root is empty until StartIndex has set it.
std::vector<std::pair<std::string, std::string>> Client::Environment() const {
  return {
      {"CBM_CACHE_DIR", PathText(cache_directory_)},
      {"CBM_ALLOWED_ROOT", PathText(AllowedRoot())},
      {"CBM_LOG_LEVEL", "warn"},
  };
}

// Returns a copy, so the lock is released before the path is used and SetBinary is not held up by
// a running child.
std::filesystem::path Client::CurrentBinary() const {
  ReaderLock lock(status_mutex_);
  return binary_path_;
}

std::filesystem::path Client::AllowedRoot() const {
  ReaderLock lock(status_mutex_);
  return allowed_root_;
}

void Client::SetBinary(std::filesystem::path path) {
  WriterLock lock(status_mutex_);
  binary_path_ = std::move(path);
}

void Client::SetStatus(IndexStatus status, std::string detail) {
  WriterLock lock(status_mutex_);
  status_ = status;
  status_detail_ = std::move(detail);
}

}  // namespace nexadel::cbm
