#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "release/release.h"

namespace nexadel::tunnel {

// The frp release asset of this build's platform: "frp_0.72.0_windows_amd64.zip",
// "frp_0.72.0_linux_amd64.tar.gz".
std::string FrpcAssetName();

// The frp client profile of the release procedure, for the given release location.
release::Profile FrpcReleaseProfile(std::string release_url);

// Places the frp client at `target` unless a non-empty file is already there.
// The release location is NEXADEL_FRP_RELEASE_URL when set, otherwise the build's
// setting.
Result<void> EnsureFrpcBinary(const std::filesystem::path& target, const release::Options& options = {});

}  // namespace nexadel::tunnel
