#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/confined_file.h"

namespace nexadel::platform {

// The confined root without openat2: a walk that opens one component at a time and
// refuses every link. OpenConfinedRoot falls back to it where the kernel lacks
// openat2; tests use it directly.
Result<std::unique_ptr<ConfinedRoot>> OpenConfinedRootByWalk(const std::filesystem::path& folder);

}  // namespace nexadel::platform
