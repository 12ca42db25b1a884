#include <windows.h>

#include "platform/signal_hub.h"

namespace nexadel::platform::signal_hub {
namespace {

// The system gives a console program about five seconds after a close, log-off or
// shut-down event before it ends it; the program's shut-down gets most of them.
constexpr std::chrono::milliseconds kEndingHold{4500};

// Runs on a thread the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Notify();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning lets the system end the process: first let the program finish.
      Notify(kEndingHold);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::expected<void, std::string> InstallHandlers() {
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    return std::unexpected("SetConsoleCtrlHandler: error " + std::to_string(GetLastError()));
  }
  return {};
}

void RemoveHandlers() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

}  // namespace nexadel::platform::signal_hub
