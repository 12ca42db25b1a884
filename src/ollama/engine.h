#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "platform/process_launcher.h"

namespace nexadel::ollama {

// Where Ollama listens unless NEXADEL_OLLAMA_URL names another loopback address.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:11434";

// "host:port" of Ollama: NEXADEL_OLLAMA_URL when it is an http URL on a loopback
// host ("http://127.0.0.1:18434"), else kDefaultAddress.
std::string OllamaAddress();

struct EngineOptions {
  std::filesystem::path library_directory;  // holds "ollama/install_ollama.sh"
  std::string address = std::string(kDefaultAddress);
  std::string default_model;
  std::string chat_origin;
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
  Clock::Duration poll_interval = std::chrono::seconds(1);  // of WaitReady
};

// The engine's state as the page sees it: "ok", "installing" or "stopped", and
// the detail (why the last attempt failed, or empty).
struct EngineStatus {
  std::string status;
  std::string detail;
};

// Whether the local Ollama server answers, and the installation attempts that
// make it answer: the library's install script, run in the background, one
// attempt at a time.
class Engine {
 public:
  explicit Engine(EngineOptions options, Clock& clock = RealClock(),
                  platform::ProcessLauncher& launcher = platform::SystemLauncher());
  // Ends an attempt still running (its script's process tree) and waits for it.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // "ok" when the last probe passed and a fresh one passes too.
  EngineStatus Status();
  // Starts an installation attempt unless Ollama answers or one is running.
  void Ensure();
  // Ensure, then polls Status until "ok" (success), "stopped" with a detail (that
  // detail fails), the limit (the last detail, or "ollama no quedó listo") or the
  // stop (kCancelled).
  Result<void> WaitReady(Clock::Duration limit, std::stop_token stop);

  const EngineOptions& options() const { return options_; }
  // "http://" and the address.
  std::string BaseURL() const { return "http://" + options_.address; }

 private:
  bool Probe() const;
  // Ensure; true when Ollama was ready and a fresh probe has just passed.
  bool EnsureAnswering();
  void Install();

  const EngineOptions options_;
  Clock& clock_;
  platform::ProcessLauncher& launcher_;
  std::stop_source stop_;

  Mutex lock_;
  bool ready_ GUARDED_BY(lock_) = false;
  std::string last_error_ GUARDED_BY(lock_);
  bool running_ GUARDED_BY(lock_) = false;
  std::thread attempt_ GUARDED_BY(lock_);
};

}  // namespace nexadel::ollama
