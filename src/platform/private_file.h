#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace nexadel::platform {

// Creates a file that only this user may read or write (POSIX mode 0600 from the
// moment it exists, so no other user can open it even briefly) and writes the
// bytes. Returns false, touching nothing, when something already exists at the
// path. A half-written file is removed.
Result<bool> CreatePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nexadel::platform
