#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace nexadel::platform {

// The process's interrupt and termination signals turned into a stop request:
// SIGINT and SIGTERM on POSIX; Ctrl+C, Ctrl+Break, closing the console, log-off and
// shut-down on Windows.
//
// While a StopSignal lives, those signals no longer end the process: the first one
// requests a stop on `Token()`. Destroying the last one gives the signals back their
// previous handling. Several may live at once; each one hears every signal.
class StopSignal {
 public:
  static std::expected<std::unique_ptr<StopSignal>, std::string> Listen();

  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void RequestStop() { source_.request_stop(); }
  bool StopRequested() const { return source_.stop_requested(); }

  // Blocks until a stop is requested.
  void Wait() const;
  // Blocks until a stop is requested or the time runs out; true when requested.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  StopSignal() = default;
  std::stop_source source_;
};

}  // namespace nexadel::platform
