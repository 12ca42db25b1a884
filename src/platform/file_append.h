#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace nexadel::platform {

// Appends `bytes` to the file in one write, creating it (mode 0644) when missing,
// so that lines appended by concurrent writers never interleave.
Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nexadel::platform
