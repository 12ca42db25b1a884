/*
 * Keeps a process-wide list of live listeners and turns one system stop signal into a stop request
 * on each of them. Listen installs the system handlers for the first listener, and the destructor
 * removes them after the last. Two locks split the work: install_mutex is taken first and covers a
 * whole registration or removal, while listeners_mutex guards only the list and is taken briefly.
 */
#include "platform/stop_signal.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/signal_hub.h"

namespace nexadel::platform {
namespace {

struct Listener {
  // Only compared as an identity, never dereferenced, so a copy may outlive the StopSignal.
  const StopSignal* owner;
  // Copies share one stop state, so a request made through a copy reaches the owner's tokens.
  std::stop_source source;
};

// Taken around installing and removing the system's handlers, never by them.
std::mutex install_mutex;
// Taken by the handlers; never held while calling into the system.
std::mutex listeners_mutex;
std::condition_variable listeners_changed;
std::vector<Listener> listeners;

}  // namespace

namespace signal_hub {

void Notify(std::chrono::milliseconds hold) {
  std::vector<Listener> heard;
  {
    std::lock_guard lock(listeners_mutex);
    heard = listeners;
  }
  // Outside the lock: the callbacks of the stop may take a while, or listen anew.
  for (auto& listener : heard) listener.source.request_stop();
  if (hold.count() <= 0 || heard.empty()) return;
  std::unique_lock lock(listeners_mutex);
  // Wakes at each destructor's notify_all and ends once no owner from the copied list is still
  // registered, or when the hold expires.
  listeners_changed.wait_for(lock, hold, [&] {
    return std::none_of(listeners.begin(), listeners.end(), [&](const Listener& alive) {
      return std::any_of(heard.begin(), heard.end(),
                         [&](const Listener& listener) { return listener.owner == alive.owner; });
    });
  });
}

}  // namespace signal_hub

std::expected<std::unique_ptr<StopSignal>, std::string> StopSignal::Listen() {
  // Declared before the install lock so that on a failed return the lock is released first; the
  // destructor run here takes install_mutex itself and would otherwise deadlock.
  std::unique_ptr<StopSignal> signal(new StopSignal());
  std::lock_guard install(install_mutex);
  bool first = false;
  {
    std::lock_guard lock(listeners_mutex);
    first = listeners.empty();
  }
  if (first) {
    if (auto installed = signal_hub::InstallHandlers(); !installed) return std::unexpected(installed.error());
  }
  std::lock_guard lock(listeners_mutex);
  listeners.push_back(Listener{signal.get(), signal->source_});
  return signal;
}

StopSignal::~StopSignal() {
  std::lock_guard install(install_mutex);
  bool last = false;
  {
    std::lock_guard lock(listeners_mutex);
    std::erase_if(listeners, [this](const Listener& listener) { return listener.owner == this; });
    last = listeners.empty();
  }
  // Lets a Notify that is holding recheck the list before the handlers are removed.
  listeners_changed.notify_all();
  if (last) signal_hub::RemoveHandlers();
}

void StopSignal::Wait() const {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  // The predicate stays false and nobody notifies, so only the stop token ends the wait, at once
  // if the stop was already requested.
  never_notified.wait(lock, source_.get_token(), [] { return false; });
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, source_.get_token(), timeout, [] { return false; });
  // Asks the source because the wait's own result is the predicate's constant false.
  return source_.stop_requested();
}

}  // namespace nexadel::platform
