#include <windows.h>

#include "platform/signal_hub.h"

namespace nexadel::platform::signal_hub {
namespace {

BOOL WINAPI OnConsoleEvent(DWORD) {
  Notify();
  return TRUE;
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
