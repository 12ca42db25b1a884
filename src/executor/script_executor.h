#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/script_record.h"
#include "common/json.h"

namespace nexadel::executor {

inline constexpr std::chrono::milliseconds kScriptTimeLimit = std::chrono::seconds(120);
// Bytes of each captured stream that are kept and handed back.
inline constexpr std::size_t kMaxCapturedBytes = 1'000'000;

// Runs one catalogued script as a child process: the arguments go as one JSON
// object on its standard input, and the JSON it prints becomes the result.
// Stateless: one value serves any number of concurrent calls.
class ScriptExecutor {
 public:
  explicit ScriptExecutor(std::chrono::milliseconds time_limit = kScriptTimeLimit) : time_limit_(time_limit) {}

  // `arguments` null means none (an empty object). Returns the tool result object:
  // {"ok": true, "scriptName", "result" | "output"} or {"ok": false, "error", ...}.
  Json Run(const Json& arguments, const catalog::ScriptRecord& record) const;

 private:
  std::chrono::milliseconds time_limit_;
};

struct Launch {
  std::string program;  // the interpreter's name, as looked for on the search path
  std::vector<std::string> args;
};

// The interpreter and arguments for a script language (any case, surrounding
// blanks ignored); "lenguaje no soportado: <language>" otherwise.
std::expected<Launch, std::string> launchForLanguage(std::string_view language, const std::filesystem::path& entry);

// The interpreter's full path on the search path, with the fallbacks python3 →
// python and pwsh → powershell; "no está el intérprete <program>" otherwise.
std::expected<std::filesystem::path, std::string> lookInterpreter(std::string_view program);

// The JSON value a script printed: the whole trimmed output, else the last
// non-blank line that is JSON; an empty output is an empty object. Nothing when
// no value is found.
std::optional<Json> parseScriptOutput(std::string_view output);

// Whether the entry lies inside the script's folder (both must be non-blank).
bool pathInsideDirectory(const std::filesystem::path& directory, const std::filesystem::path& entry);

}  // namespace nexadel::executor
