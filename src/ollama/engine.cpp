/*
 * Keeps track of a local Ollama server and runs its install script in a background thread when it
 * does not answer. EnsureAnswering starts an attempt, Install runs it and records the outcome, and
 * Status and WaitReady report on it. The flags, the last error and the thread handle are used
 * under one lock, which Install does not hold while the script runs. A single stop source, fired
 * by the destructor, ends both probes and the script.
 */
#include "ollama/engine.h"

#include "common/strings.h"
#include "httpclient/http_client.h"
#include "platform/system.h"

namespace nexadel::ollama {
namespace {

bool LoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

std::string OllamaAddress() {
  const auto url = platform::GetEnv("NEXADEL_OLLAMA_URL");
  if (!url) return std::string(kDefaultAddress);
  std::string_view rest = TrimView(*url);
  if (!rest.starts_with("http://")) return std::string(kDefaultAddress);
  rest.remove_prefix(7);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The last colon is the one before the port, so "[::1]:11500" splits into "[::1]" and "11500".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::string(kDefaultAddress);
  const std::string_view port = rest.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) {
    return std::string(kDefaultAddress);
  }
  if (!LoopbackHost(rest.substr(0, colon))) return std::string(kDefaultAddress);
  return std::string(rest);
}

Engine::Engine(EngineOptions options, Clock& clock, platform::ProcessLauncher& launcher)
    : options_(std::move(options)), clock_(clock), launcher_(launcher) {}

Engine::~Engine() {
  // Comes before the join, so that a running script or probe is asked to end first.
  stop_.request_stop();
  std::thread attempt;
  {
    MutexLock hold(lock_);
    // The handle is moved out so that the join happens without the lock. Install takes the lock to
    // record its outcome, so joining while holding it would deadlock.
    attempt = std::move(attempt_);
  }
  if (attempt.joinable()) attempt.join();
}

bool Engine::Probe() const {
  httpclient::Request request;
  request.url = BaseURL() + "/api/tags";
  request.timeout = options_.probe_timeout;
  request.max_body_bytes = 0;  // the body is not read
  request.stop = stop_.get_token();
  auto response = httpclient::Send(request);
  return response && response->status == 200;
}

EngineStatus Engine::Status() {
  // The lock is held during the probe, so other callers can wait for as long as the probe timeout.
  MutexLock hold(lock_);
  if (ready_) {
    if (Probe()) return {"ok", ""};
    // A server that stopped answering drops to "stopped" here; Status itself starts no new
    // attempt.
    ready_ = false;
  }
  return {running_ ? "installing" : "stopped", last_error_};
}

void Engine::Ensure() { EnsureAnswering(); }

bool Engine::EnsureAnswering() {
  MutexLock hold(lock_);
  if (ready_ && Probe()) return true;
  // At most one attempt runs at a time; later callers get false and poll.
  if (running_) return false;
  running_ = true;
  ready_ = false;
  // An earlier attempt has set running_ to false under this lock and then only returns.
  if (attempt_.joinable()) attempt_.join();
  attempt_ = std::thread([this] { Install(); });
  return false;
}

void Engine::Install() {
  platform::ProcessOptions run;
  run.args = {(options_.library_directory / "ollama" / "install_ollama.sh").string()};
  run.environment = {
      {"OLLAMA_DEFAULT_MODEL", options_.default_model},
      {"OLLAMA_HOST", options_.address},
      {"OLLAMA_MAX_LOADED_MODELS", "1"},
      {"OLLAMA_MAX_QUEUE", "100"},
      {"OLLAMA_ORIGINS", options_.chat_origin},
      {"OLLAMA_KEEP_ALIVE", "-1"},
      {"OLLAMA_NUM_PARALLEL", "10"},
  };
  // The script's error output lands in stdout_data, from which last_error_ is taken on failure.
  run.merge_stderr = true;
  run.stop = stop_.get_token();
  Result<platform::ProcessResult> result = std::unexpected(MakeError(ErrorKind::kNotFound, ""));
  if (auto shell = platform::FindProgram("sh")) {
    run.program = *shell;
    result = launcher_.Run(run);
  } else {
    result = std::unexpected(shell.error());
  }
  MutexLock hold(lock_);
  running_ = false;
  if (!result || !result->success()) {
    std::string output = result ? Trim(result->stdout_data) : std::string();
    // Falls back in order: the script's output, then its exit status, then the launch error.
    if (output.empty()) output = result ? result->status_text() : result.error().message;
    last_error_ = std::move(output);
    ready_ = false;
    return;
  }
  last_error_.clear();
  // A script that succeeded is not enough: the server must also answer this one probe.
  ready_ = Probe();
  if (!ready_) last_error_ = "ollama no responde en " + options_.address;
}

Result<void> Engine::WaitReady(Clock::Duration limit, std::stop_token stop) {
  // A probe that passed just now is the fresh one that "ok" asks for.
  if (EnsureAnswering()) return {};
  const Clock::TimePoint deadline = clock_.Now() + limit;
  while (clock_.Now() < deadline) {
    EngineStatus status = Status();
    if (status.status == "ok") return {};
    // An error left from an earlier attempt does not end the wait, because the status is
    // "installing" while the new one runs.
    if (status.status == "stopped" && !status.detail.empty()) return Fail(ErrorKind::kUnavailable, status.detail);
    // A sleep that returns false is treated as the caller having gone away, not as a timeout.
    if (!clock_.SleepFor(options_.poll_interval, stop)) return Fail(ErrorKind::kCancelled, "la página se fue");
  }
  EngineStatus status = Status();
  return Fail(ErrorKind::kTimeout, status.detail.empty() ? "ollama no quedó listo" : status.detail);
}

}  // namespace nexadel::ollama
