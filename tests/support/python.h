#pragma once

#include <filesystem>
#include <string>

namespace nexadel::testing {

// The Python interpreter itself, as sys.executable names it: a version-manager
// shim in front of it costs a lot per run. Falls back to "python3".
std::filesystem::path RealPython();

// An interpreter that can import the module: RealPython() when it can, else the
// system's own /usr/bin/python3 (where Debian's python3-* packages live).
std::filesystem::path PythonWithModule(const std::string& module);

}  // namespace nexadel::testing
