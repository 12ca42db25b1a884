#include "platform/stop_signal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/signal_hub.h"

namespace nexadel::platform {
namespace {

std::mutex& HubMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<StopSignal*>& Listeners() {
  static std::vector<StopSignal*> listeners;
  return listeners;
}

}  // namespace

namespace signal_hub {
void Notify() {
  std::lock_guard lock(HubMutex());
  for (StopSignal* listener : Listeners()) listener->RequestStop();
}
}  // namespace signal_hub

std::expected<std::unique_ptr<StopSignal>, std::string> StopSignal::Listen() {
  std::lock_guard lock(HubMutex());
  if (Listeners().empty()) {
    if (auto installed = signal_hub::InstallHandlers(); !installed) return std::unexpected(installed.error());
  }
  std::unique_ptr<StopSignal> signal(new StopSignal());
  Listeners().push_back(signal.get());
  return signal;
}

StopSignal::~StopSignal() {
  std::lock_guard lock(HubMutex());
  auto& listeners = Listeners();
  listeners.erase(std::remove(listeners.begin(), listeners.end(), this), listeners.end());
  if (listeners.empty()) signal_hub::RemoveHandlers();
}

void StopSignal::Wait() const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, Token(), [] { return false; });
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, Token(), timeout, [] { return false; });
  return StopRequested();
}

}  // namespace nexadel::platform
