#include <windows.h>

#include <mutex>

#include "platform/stop_signal.h"

namespace nexadel::platform {
namespace {

std::mutex g_mutex;
std::function<void()>* g_on_stop = nullptr;  // the active watch's callback

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_on_stop == nullptr) return FALSE;
    (*g_on_stop)();
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning lets the system end the process at once: wait instead, so that the
    // serving thread can finish its way out (the system still ends the process
    // after its own grace period).
    Sleep(INFINITE);
  }
  return TRUE;
}

class WindowsStopSignalWatch final : public StopSignalWatch {
 public:
  explicit WindowsStopSignalWatch(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}

  Result<void> Install() {
    std::lock_guard lock(g_mutex);
    if (g_on_stop != nullptr) return Fail(ErrorKind::kBusy, "ya hay otra espera de señales activa");
    if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
      return std::unexpected(SystemError("SetConsoleCtrlHandler", {}, static_cast<int>(GetLastError())));
    }
    g_on_stop = &on_stop_;
    installed_ = true;
    return {};
  }

  ~WindowsStopSignalWatch() override {
    if (!installed_) return;
    std::lock_guard lock(g_mutex);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_on_stop = nullptr;
  }

 private:
  std::function<void()> on_stop_;
  bool installed_ = false;
};

}  // namespace

Result<std::unique_ptr<StopSignalWatch>> WatchStopSignals(std::function<void()> on_stop) {
  auto watch = std::make_unique<WindowsStopSignalWatch>(std::move(on_stop));
  if (auto installed = watch->Install(); !installed) return std::unexpected(installed.error());
  return std::unique_ptr<StopSignalWatch>(std::move(watch));
}

}  // namespace nexadel::platform
