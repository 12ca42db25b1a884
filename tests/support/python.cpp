/*
 * Picks a Python interpreter by running short "-c" programs and looking at what they print or
 * whether they succeed. The path found by RealPython() is the starting point for the module check
 * and for the link put on PATH.
 */
#include "support/python.h"

#include "platform/process.h"
#include "platform/system.h"

namespace nexadel::testing {

std::filesystem::path RealPython() {
  // Worked out once per process, so later changes to PATH, including the one made by
  // RealPythonFirstOnPath, don't alter the answer.
  static const std::filesystem::path interpreter = [] {
    auto found = platform::FindProgram("python3");
    if (!found) return std::filesystem::path("python3");
    platform::ProcessOptions options;
    options.program = *found;
    options.args = {"-c", "import sys; print(sys.executable)"};
    auto result = platform::RunProcess(options);
    if (!result || result->stdout_data.empty()) return *found;
    return std::filesystem::path(result->stdout_data.substr(0, result->stdout_data.find('\n')));
  }();
  return interpreter;
}

std::filesystem::path PythonWithModule(const std::string& module) {
  for (const std::filesystem::path& candidate : {RealPython(), std::filesystem::path("/usr/bin/python3")}) {
    platform::ProcessOptions options;
    options.program = candidate;
    options.args = {"-c", "import " + module};
    auto result = platform::RunProcess(options);
    if (result && result->success()) return candidate;
  }
  // Reached when neither candidate can import the module; the caller's own script will then show
  // the import error.
  return RealPython();
}

RealPythonFirstOnPath::RealPythonFirstOnPath() {
  std::filesystem::create_symlink(RealPython(), bin_ / "python3");
  // path_ is declared after bin_, so PATH is restored before the folder is removed.
  path_.emplace("PATH", (bin_.path().string() + ":" + platform::GetEnv("PATH").value_or("")).c_str());
}

}  // namespace nexadel::testing
