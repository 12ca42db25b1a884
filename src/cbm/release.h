#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "release/release.h"

// Fetching the code index program (codebase-memory-mcp, tag v0.12.1) from its
// project's release into the data folder.
namespace nexadel::cbm {

// The release asset names for this build's platform, preferred first; empty for a
// platform the release does not serve.
std::vector<std::string> ReleaseAssetNames();

// The code index profile of the release procedure, for the given release location.
release::Profile CbmReleaseProfile(std::string release_url);

// Runs the release procedure for one asset (no presence test), after the log line
// "descargando codebase memory <asset>". The release location is
// NEXADEL_CBM_RELEASE_URL when set, otherwise the build's setting.
Result<void> InstallReleaseAsset(std::string_view asset_name, const std::filesystem::path& target,
                                 const release::Options& options = {});

// Places the program at `target` unless a non-empty file is already there: each
// candidate asset in turn until one installs, logging every failure as
// "codebase memory <asset>: <error>"; the last failure is returned.
Result<void> EnsureBinary(const std::filesystem::path& target, const release::Options& options = {});

namespace detail {
std::vector<std::string> AssetNamesFor(std::string_view os, std::string_view arch);
Result<void> EnsureBinaryFrom(const std::vector<std::string>& asset_names, const std::filesystem::path& target,
                              const release::Options& options);
}  // namespace detail

}  // namespace nexadel::cbm
