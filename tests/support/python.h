#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace nexadel::testing {

// The Python interpreter itself, as sys.executable names it: a version-manager
// shim in front of it costs a lot per run. Falls back to "python3".
std::filesystem::path RealPython();

// An interpreter that can import the module: RealPython() when it can, else the
// system's own /usr/bin/python3 (where Debian's python3-* packages live).
std::filesystem::path PythonWithModule(const std::string& module);
// Puts a folder holding "python3", a link to the real interpreter, in front of the
// search path for the life of the object, so that programs looking for "python3"
// there skip any version-manager shim.
class RealPythonFirstOnPath {
 public:
  RealPythonFirstOnPath();

 private:
  TempDir bin_;
  std::optional<ScopedEnv> path_;
};

}  // namespace nexadel::testing
