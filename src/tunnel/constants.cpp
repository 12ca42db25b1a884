#include "tunnel/constants.h"

#include "common/strings.h"
#include "config/app_config.h"

namespace nexadel::tunnel {

std::string TunnelBaseURL() { return "https://" + std::string(settings::kTunnelHost); }

std::string DeviceBaseURL(std::string_view device_public_id) {
  return TunnelBaseURL() + "/d/" + std::string(device_public_id);
}

std::string DevicePublicURL(std::string_view device_public_id) { return DeviceBaseURL(device_public_id) + "/mcp"; }

std::string FrpToken() { return Trim(settings::kFrpToken); }

std::string FrpcProgramName() { return config::ExecutableName("frpc"); }

}  // namespace nexadel::tunnel
