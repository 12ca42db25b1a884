#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace nexadel::platform {

// The process's interrupt and termination signals turned into a stop request:
// Ctrl+C, Ctrl+Break, closing the console, log-off and shut-down on Windows;
// SIGINT and SIGTERM on POSIX.
//
// While a StopSignal lives, those signals no longer end the process: the first
// one requests a stop on `Token()` (later ones change nothing, a queue of one).
// Destroying it gives the signals back their previous handling. Several may live
// at once; each one hears every signal.
//
// On Windows the system ends the process shortly after a close, log-off or
// shut-down event has been handled; the handler holds that end back until the
// StopSignal that heard it is destroyed (at most a few seconds), so that the
// program can finish its shut-down (closing listeners, removing its pid file)
// after `Wait` returns and before it destroys the StopSignal.
class StopSignal {
 public:
  static std::expected<std::unique_ptr<StopSignal>, std::string> Listen();

  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The stop request, for every operation that should end early. Another part of
  // the program may also request it through `RequestStop`.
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
