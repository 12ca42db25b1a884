#pragma once

#include <cstdio>
#include <filesystem>

namespace nexadel::platform {

// std::fopen with the path in the system's own form, so that any file name opens
// (UTF-16 on Windows: the narrow C functions there read names in the legacy code
// page), "x" (create only when nothing is at the path) honoured on every system,
// and the file never inherited by child processes. Modes are those of fopen, with
// "b"; nullptr with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

}  // namespace nexadel::platform
