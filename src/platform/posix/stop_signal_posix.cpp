#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/signal_hub.h"

namespace nexadel::platform::signal_hub {
namespace {

// The handler only writes a byte to this pipe; a thread of its own reads it and
// notifies, because almost nothing is allowed inside a signal handler.
int wake_pipe[2] = {-1, -1};
struct sigaction previous_int, previous_term;

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

void ReadWakeUps() {
  char byte;
  for (;;) {
    const auto got = ::read(wake_pipe[0], &byte, 1);
    if (got == 1) Notify();
    else if (got < 0 && errno == EINTR) continue;
    else return;
  }
}

}  // namespace

std::expected<void, std::string> InstallHandlers() {
  if (wake_pipe[0] < 0) {
    if (::pipe(wake_pipe) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    std::thread(ReadWakeUps).detach();
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
  return {};
}

void RemoveHandlers() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
}

}  // namespace nexadel::platform::signal_hub
