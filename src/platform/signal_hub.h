// The link between the system's signal handlers (one side per platform) and the
// StopSignal objects that listen. Internal to the platform layer.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace nexadel::platform::signal_hub {

// Requests a stop on every StopSignal alive. With a `hold`, then waits until each
// of them has been destroyed or the hold has run out.
void Notify(std::chrono::milliseconds hold = std::chrono::milliseconds(0));

// The platform side: routes the signals to Notify from the first StopSignal on,
// and gives them back their previous handling after the last one.
std::expected<void, std::string> InstallHandlers();
void RemoveHandlers();

}  // namespace nexadel::platform::signal_hub
