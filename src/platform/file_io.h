#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::platform {

// Appends `bytes` to the file in one write, creating it (mode 0644) when missing,
// so that lines appended by concurrent writers never interleave.
Result<void> AppendInOneWrite(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file, read with as few system calls as the system allows
// (no status query, no buffering layer): for passes that read many small files.
Result<std::string> ReadFileDirect(const std::filesystem::path& path);

}  // namespace nexadel::platform
