/*
 * Runs a script in a child process and turns its outcome into a JSON object. Run goes from cheap
 * checks to costly ones: required arguments, the entry's place in the script folder, the language,
 * the interpreter, and only then the process, which gets the arguments as JSON on stdin. A failure
 * at any step comes back as "ok": false with an "error" text, and "stderr" is added once a launch
 * was tried. On success, ParseScriptOutput looks for a JSON value in stdout, and the raw text is
 * the fallback.
 */
#include "executor/script_executor.h"

#include <algorithm>
#include <array>

#include "common/files.h"
#include "common/strings.h"
#include "platform/file_io.h"

namespace nexadel::executor {
namespace {

struct LanguageRow {
  std::array<std::string_view, 3> names;  // empty slots unused
  std::string_view program;
  std::string_view leading_arg;  // before the entry, when not empty
};

// The names must be lower case, since LaunchForLanguage lower-cases the language before comparing.
constexpr std::array<LanguageRow, 8> kLaunchTable = {{
    {{"python", "python3", ""}, "python3", ""},
    {{"js", "node", "javascript"}, "node", ""},
    {{"sh", "bash", ""}, "bash", ""},
    {{"go", "", ""}, "go", "run"},
    {{"php", "", ""}, "php", ""},
    {{"perl", "", ""}, "perl", ""},
    {{"ruby", "", ""}, "ruby", ""},
    {{"pwsh", "powershell", ""}, "pwsh", "-File"},
}};

// The path without "." and ".." components and without a trailing separator.
std::filesystem::path CleanPath(const std::filesystem::path& path) {
  auto clean = path.lexically_normal();
  // "/lib/a/" stays "/lib/a/" after normalizing and has no file name, so its parent "/lib/a" is
  // taken. A bare root has no relative part and is left as it is.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return clean;
}

bool IsBlank(const std::filesystem::path& path) { return TrimView(PathText(path)).empty(); }

// Names listed under "required" that the arguments object lacks (a key present
// with null counts as given).
std::vector<std::string> MissingArguments(const std::optional<Json>& parameters, const Json& arguments) {
  std::vector<std::string> missing;
  if (!parameters || !parameters->is_object()) return missing;
  const auto required = parameters->find("required");
  if (required == parameters->end() || !required->is_array()) return missing;
  for (const auto& item : *required) {
    // Entries that are not strings or are empty are skipped, so a malformed "required" list does
    // not block the script.
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    if (name.empty()) continue;
    if (!arguments.is_object() || !arguments.contains(name)) missing.push_back(name);
  }
  return missing;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

std::optional<Json> ParseWhole(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Json Failure(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

Json FailureWithStderr(std::string error, std::string stderr_text) {
  auto result = Failure(std::move(error));
  result["stderr"] = std::move(stderr_text);
  return result;
}

}  // namespace

Result<Launch> LaunchForLanguage(std::string_view language, const std::filesystem::path& entry) {
  const std::string key = AsciiLower(TrimView(language));
  for (const auto& row : kLaunchTable) {
    for (const auto name : row.names) {
      // Skipping empty slots matters for a blank language: its key is "" and would otherwise match
      // the unused third name of the python row.
      if (name.empty() || name != key) continue;
      Launch launch{std::string(row.program), {}};
      if (!row.leading_arg.empty()) launch.args.emplace_back(row.leading_arg);
      // Arguments of child processes are UTF-8 on every platform.
      launch.args.push_back(PathText(entry));
      return launch;
    }
  }
  return Fail(ErrorKind::kInvalidArgument, "lenguaje no soportado: " + std::string(language));
}

Result<std::filesystem::path> FindInterpreter(std::string_view program) {
  if (auto found = platform::FindProgram(program)) return *found;
  std::string_view fallback;
  // Only these two programs have a second name to try. If that is not found either, the error
  // still names the program first asked for.
  if (program == "python3") fallback = "python";
  if (program == "pwsh") fallback = "powershell";
  if (!fallback.empty()) {
    if (auto found = platform::FindProgram(fallback)) return *found;
  }
  return Fail(ErrorKind::kNotFound, "no está el intérprete " + std::string(program));
}

std::optional<Json> ParseScriptOutput(std::string_view output) {
  const std::string_view text = TrimView(output);
  // A script that prints nothing, or only white space, has succeeded with an empty object as its
  // result.
  if (text.empty()) return Json::object();
  if (auto whole = ParseWhole(text)) return whole;
  // Line by line from the last one: progress lines may come before the result.
  std::size_t end = text.size();
  // For "step 1\n{}" the whole text is not JSON, so the search starts at the end: the newline is
  // at 6, the line begins at 7 and "{}" is the result. Any JSON value will do, so a last line of
  // 42 gives the number 42.
  while (true) {
    // rfind starts at end - 1 to pass over the newline found in the previous round; at end 0 that
    // subtraction would wrap around.
    const auto newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = TrimView(text.substr(begin, end - begin));
    if (!line.empty()) {
      if (auto value = ParseWhole(line)) return value;
    }
    if (newline == std::string_view::npos) return std::nullopt;
    end = newline;
  }
}

bool PathInsideDirectory(const std::filesystem::path& directory, const std::filesystem::path& entry) {
  if (IsBlank(directory) || IsBlank(entry)) return false;
  const auto clean_directory = CleanPath(directory);
  const auto clean_entry = CleanPath(entry);
  // The same root, drive and all: on Windows "\\lib" and "lib" are both relative.
  if (clean_directory.is_absolute() != clean_entry.is_absolute()) return false;
  if (clean_directory.root_path() != clean_entry.root_path()) return false;
  // From "/lib/a", the entry "/lib/a/run.py" gives "run.py" and passes, while "/lib/b/run.py"
  // gives "../b/run.py" and is refused. Comparing components also keeps "/lib/ab/run.py" out,
  // which a text prefix test would let in.
  const auto relative = clean_entry.lexically_relative(clean_directory);
  if (relative.empty() || *relative.begin() == "..") return false;
  return std::ranges::all_of(relative, [](const std::filesystem::path& part) {
    return part == "." || platform::NameOpensItself(PathText(part));
  });
}

Json ScriptExecutor::Run(const Json& arguments_in, const catalog::ScriptRecord& record, std::stop_token stop) const {
  static const Json kEmptyObject = Json::object();
  // A null becomes an empty object, so the script reads "{}" on stdin rather than "null".
  const Json& arguments = arguments_in.is_null() ? kEmptyObject : arguments_in;

  if (auto missing = MissingArguments(record.Parameters, arguments); !missing.empty()) {
    return Failure("faltan argumentos: " + JoinNames(missing));
  }
  if (!PathInsideDirectory(record.DirectoryPath, record.EntryPath)) {
    return Failure("entry sale de la carpeta del script");
  }
  auto launch = LaunchForLanguage(record.Language, record.EntryPath);
  if (!launch) return Failure(launch.error().message);
  auto interpreter = FindInterpreter(launch->program);
  if (!interpreter) return Failure(interpreter.error().message);

  platform::ProcessOptions options;
  options.program = *interpreter;
  // launch->args is moved away here; launch->program was already used to find the interpreter.
  options.args = std::move(launch->args);
  options.working_directory = record.DirectoryPath;
  options.stdin_data = Dump(arguments);
  // Only the first bytes are handed back, so only those are kept in memory.
  options.max_output_bytes = kMaxCapturedBytes;
  options.stop = std::move(stop);
  auto run = platform::RunWithTimeLimit(launcher_, clock_, std::move(options), time_limit_);
  if (!run) return FailureWithStderr(run.error().message, "");

  // The time limit and the stop are tested before the exit status, so such a run reports its real
  // cause and not whatever the script last wrote to stderr.
  if (run->timed_out) return FailureWithStderr("el script superó el tiempo de espera", std::move(run->stderr_data));
  if (run->stopped) return FailureWithStderr(std::string(kErrorCancelled), std::move(run->stderr_data));
  if (!run->success()) {
    // Trim makes a separate string for the error, so stderr_data is still whole when it is moved
    // into the result. A script that fails silently is described by its status text instead.
    std::string error = Trim(run->stderr_data);
    if (error.empty()) error = run->status_text();
    return FailureWithStderr(std::move(error), std::move(run->stderr_data));
  }

  Json result{{"ok", true}, {"scriptName", record.Name}};
  // A parsed value goes under "result"; text without any JSON value goes under "output" untrimmed,
  // so a caller can tell the two apart by the key.
  if (auto value = ParseScriptOutput(run->stdout_data)) {
    result["result"] = std::move(*value);
  } else {
    result["output"] = std::move(run->stdout_data);
  }
  return result;
}

}  // namespace nexadel::executor
