// The command line of a child process as the C runtime's argument parser reads it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace nexadel::platform {

// The program and its arguments, each quoted where needed (process_windows.cpp).
Result<std::wstring> WindowsCommandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace nexadel::platform
