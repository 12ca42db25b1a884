#pragma once

#include <filesystem>

namespace nexadel::testing {

// The Python interpreter itself, as sys.executable names it: a version-manager
// shim in front of it costs a lot per run. Falls back to "python3".
std::filesystem::path RealPython();

}  // namespace nexadel::testing
