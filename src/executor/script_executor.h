#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/script_record.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/process_launcher.h"

namespace nexadel::executor {

inline constexpr std::chrono::milliseconds kScriptTimeLimit = std::chrono::seconds(120);
// The error of a run ended because its caller went away.
inline constexpr std::string_view kErrorCancelled = "el script se detuvo porque se canceló la llamada";
// Bytes of each captured stream that are kept and handed back.
inline constexpr std::size_t kMaxCapturedBytes = 1'000'000;

// Runs one catalogued script as a child process: the arguments go as one JSON
// object on its standard input, and the JSON it prints becomes the result.
// Stateless: one value serves any number of concurrent calls.
class ScriptExecutor {
 public:
  explicit ScriptExecutor(std::chrono::milliseconds time_limit = kScriptTimeLimit)
      : ScriptExecutor(RealClock(), platform::SystemLauncher(), time_limit) {}
  // The time limit runs on `clock`; the script starts through `launcher`.
  ScriptExecutor(Clock& clock, platform::ProcessLauncher& launcher,
                 std::chrono::milliseconds time_limit = kScriptTimeLimit)
      : clock_(clock), launcher_(launcher), time_limit_(time_limit) {}

  // `arguments` null means none (an empty object). Returns the tool result object:
  // {"ok": true, "scriptName", "result" | "output"} or {"ok": false, "error", ...}.
  // When `stop` fires the script and every process it started are killed.
  Json Run(const Json& arguments, const catalog::ScriptRecord& record, std::stop_token stop = {}) const;

 private:
  Clock& clock_;
  platform::ProcessLauncher& launcher_;
  std::chrono::milliseconds time_limit_;
};

struct Launch {
  std::string program;  // the interpreter's name, as looked for on the search path
  std::vector<std::string> args;
};

// The interpreter and arguments for a script language (any case, surrounding
// blanks ignored); kInvalidArgument "lenguaje no soportado: <language>" otherwise.
Result<Launch> LaunchForLanguage(std::string_view language, const std::filesystem::path& entry);

// The interpreter's full path on the search path, with the fallbacks python3 →
// python and pwsh → powershell; kNotFound "no está el intérprete <program>" otherwise.
Result<std::filesystem::path> FindInterpreter(std::string_view program);

// The JSON value a script printed: the whole trimmed output, else the last
// non-blank line that is JSON; an empty output is an empty object. Nothing when
// no value is found.
std::optional<Json> ParseScriptOutput(std::string_view output);

// Whether the entry lies inside the script's folder (both must be non-blank, with
// the same root) and every name below the folder opens itself (no device or
// stream names on Windows).
bool PathInsideDirectory(const std::filesystem::path& directory, const std::filesystem::path& entry);

}  // namespace nexadel::executor
