/*
 * Turns SIGINT and SIGTERM into calls of a callback on an ordinary thread. The signal handler, or
 * ForwardToStopWatch from normal code, writes one byte to a pipe; a listening thread reads it and
 * runs the callback, which is thus free of the limits on signal handlers. The global write
 * descriptor links the two sides and admits one watch at a time.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/stop_signal.h"

namespace nexadel::platform {
namespace {

// The write end of the active watch's pipe; -1 when no watch is active.
std::atomic<int> g_signal_pipe{-1};

constexpr char kSignalled = 's';
constexpr char kEnd = 'e';

// Async-signal-safe: one write to the watch's pipe.
bool WriteToWatch() {
  const int fd = g_signal_pipe.load();
  if (fd < 0) return false;
  const char byte = kSignalled;
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  return true;
}

extern "C" void OnStopSignal(int) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  WriteToWatch();
  errno = saved_errno;
}

class PosixStopSignalWatch final : public StopSignalWatch {
 public:
  PosixStopSignalWatch(int read_fd, int write_fd, std::function<void()> on_stop)
      : read_fd_(read_fd), write_fd_(write_fd), on_stop_(std::move(on_stop)) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    thread_ = std::thread([this] { Listen(); });
  }

  ~PosixStopSignalWatch() override {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe.store(-1);
    // Listen blocks in read, so this byte wakes it; without it join would not return. Stop bytes
    // already queued are read first, so on_stop_ may still run during destruction.
    const char byte = kEnd;
    [[maybe_unused]] const auto written = ::write(write_fd_, &byte, 1);
    thread_.join();
    ::close(read_fd_);
    ::close(write_fd_);
  }

 private:
  void Listen() {
    while (true) {
      char byte = 0;
      const auto got = ::read(read_fd_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kEnd) return;
      on_stop_();
    }
  }

  const int read_fd_;
  const int write_fd_;
  const std::function<void()> on_stop_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

}  // namespace

bool detail::ForwardToStopWatch() { return WriteToWatch(); }

Result<std::unique_ptr<StopSignalWatch>> WatchStopSignals(std::function<void()> on_stop) {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(SystemError("pipe", {}, errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  int expected = -1;
  // Claims the single slot: the exchange succeeds only while it holds -1, so a second watch closes
  // its own pipe and gets kBusy.
  if (!g_signal_pipe.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(ErrorKind::kBusy, "ya hay otra espera de señales activa");
  }
  return std::make_unique<PosixStopSignalWatch>(fds[0], fds[1], std::move(on_stop));
}

}  // namespace nexadel::platform
