// The link between the system's signal handlers (one side per platform) and the
// StopSignal objects that listen. Internal to the platform layer.
#pragma once

#include <expected>
#include <string>

namespace nexadel::platform::signal_hub {

// Requests a stop on every StopSignal alive. Safe from any thread (not from a
// POSIX signal handler: the POSIX side calls it from a thread of its own).
void Notify();

// The platform side: routes the signals to Notify from the first StopSignal on,
// and gives them back their previous handling after the last one.
std::expected<void, std::string> InstallHandlers();
void RemoveHandlers();

}  // namespace nexadel::platform::signal_hub
