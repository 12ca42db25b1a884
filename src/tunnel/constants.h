#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace nexadel::tunnel {

// The frp client release this build fetches (tag v0.72.0).
inline constexpr std::string_view kFrpVersion = "0.72.0";

// Files of the data folder.
inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kFrpcConfigFile = "frpc.toml";

// Pause between an frpc run that ended and the next.
inline constexpr std::chrono::seconds kRetryDelay{3};

// The step label of one frpc run in the log.
inline constexpr std::string_view kConnectStep = "conectar tunel local";

// "https://" and the tunnel host.
std::string TunnelBaseURL();

// The tunnel base URL, "/d/" and the device public id: the base of the device's
// public addresses.
std::string DeviceBaseURL(std::string_view device_public_id);

// DeviceBaseURL followed by "/mcp": the device's public MCP address.
std::string DevicePublicURL(std::string_view device_public_id);

// The shared frp token of the build, trimmed. A secret: never logged or shown.
std::string FrpToken();

// The frp client's file name on this platform ("frpc.exe" on Windows).
std::string FrpcProgramName();

}  // namespace nexadel::tunnel
