/*
 * Puts a copy of the program and its library into the data folder, hands that copy to the
 * background service and succeeds once the service answers over HTTP. Install drives the steps in
 * a fixed order: old instances are stopped before files are overwritten, and the files and the
 * port are written before the service is registered. An error from a copying or registering step
 * ends the run at once, while a failed fetch of the code index program is only a warning. Nothing
 * is rolled back, so what earlier steps wrote stays in place. The helpers share no state and pass
 * errors back as values.
 */
#include "install/installer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>
#include <vector>

#include "cbm/release.h"
#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "config/library_path.h"
#include "httpclient/http_client.h"
#include "platform/background_service.h"
#include "platform/system.h"
#include "steptrace/step_trace.h"
#include "tunnel/registration.h"

namespace nexadel::install {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Waited once after EndProcess has been called; when the recorded process does not qualify there
// is no wait.
constexpr auto kPauseAfterStop = milliseconds(300);

// Returns the path of the copy inside the data folder, which Install later registers as the
// service's program, whether or not copying was needed.
Result<fs::path> InstallBinary(const fs::path& data_directory, const Options& options) {
  fs::path source = options.executable.empty() ? platform::ExecutablePath() : options.executable;
  if (source.empty()) return Fail(ErrorKind::kNotFound, "no se pudo determinar la ruta del ejecutable");
  std::error_code ec;
  // Follows links to the real file. When that fails the path is kept as given, and CopyFile
  // reports it if it cannot be opened.
  if (auto resolved = fs::canonical(source, ec); !ec) source = resolved;
  const fs::path target = data_directory / config::ExecutableName("nexadel");
  // CopyFile truncates its target on opening, so a file copied onto itself would be emptied before
  // it is read; equal paths skip the copy.
  if (!detail::SamePath(source, target)) {
    if (auto copied = detail::CopyFile(source, target, fs::perms(0755)); !copied)
      return std::unexpected(copied.error());
  }
  return target;
}

Result<void> InstallLibrary(const fs::path& target, const Options& options) {
  const fs::path package = options.package_library ? *options.package_library : config::PackageLibraryDirectory();
  // Having no package folder is not an error: the step succeeds and leaves the library folder as
  // it is.
  if (package.empty()) return {};
  return detail::CopyTree(package, target);
}

// Go's Atoi on a trimmed text: an optional sign and decimal digits only.
std::optional<long> ParsePid(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped first: "+42" gives 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: for "42x" the parse stops at the x, so the result is
  // nothing rather than 42.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct HealthReport {
  long long script_count = 0;
  std::string cbm_status;
};

// A body that is not a JSON object, or a member that is missing or of another type, leaves the
// defaults in place, so the report never turns a 200 answer into a failure.
HealthReport ReadHealth(const std::string& body) {
  HealthReport report;
  auto document = ParseJson(body);
  if (!document || !document->is_object()) return report;
  if (const auto count = document->find("scriptCount"); count != document->end() && count->is_number_integer()) {
    report.script_count = count->get<long long>();
  }
  if (const auto status = document->find("cbmStatus"); status != document->end() && status->is_string()) {
    report.cbm_status = status->get<std::string>();
  }
  return report;
}

std::string Text(const fs::path& path) { return PathText(path); }

// The path cleaned lexically, without a separator at the end (but the root's).
fs::path::string_type Cleaned(const fs::path& path) {
  fs::path cleaned = path.lexically_normal();
  // A trailing separator leaves an empty file name: "/data/lib/" becomes "/data/lib". The root "/"
  // has no relative part and is kept, since there is nothing to strip.
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  return cleaned.native();
}

}  // namespace

namespace detail {

bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  const fs::path absolute_a = fs::absolute(a, ec_a);
  const fs::path absolute_b = fs::absolute(b, ec_b);
  // If either path cannot be made absolute, both are compared as given, so an absolute form is
  // never held against a relative one.
  if (!ec_a && !ec_b) return Cleaned(absolute_a) == Cleaned(absolute_b);
  return Cleaned(a) == Cleaned(b);
}

bool SkipDirectory(std::string_view name) { return name == ".git" || name == "node_modules" || name == "dist"; }

Result<void> CopyFile(const fs::path& source, const fs::path& target, fs::perms mode) {
  if (auto parents = CreateDirectories(target.parent_path()); !parents) return parents;
  // The source is opened before the target, so a source that cannot be opened neither creates nor
  // empties the target file.
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::unexpected(SystemError("open", source, errno));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(SystemError("open", target, errno));
  if (!(out << in.rdbuf()) && in.peek() != std::char_traits<char>::eof()) {
    return std::unexpected(SystemError("write", target, errno));
  }
  out.close();
  if (!out) return std::unexpected(SystemError("close", target, errno));
  std::error_code ec;
  // Replaces the mode outright, so the result depends neither on the umask nor on the bits of a
  // file that was there before.
  fs::permissions(target, mode, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(SystemError("chmod", target, ec));
  return {};
}

Result<void> CopyTree(const fs::path& source, const fs::path& target) {
  if (SamePath(source, target)) return {};
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The whole listing is taken before the target is created, so a source that cannot be listed
  // leaves no new folder behind. A failing increment reports through ec, which ends the loop and
  // is checked after it.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return std::unexpected(SystemError("open", source, ec));
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.path().filename().native() < y.path().filename().native(); });
  if (auto made = CreateDirectories(target); !made) return made;
  for (const auto& entry : entries) {
    const fs::path name = entry.path().filename();
    // Looks at the entry itself instead of what it points to; a link to a folder is therefore seen
    // as a link and skipped, which also rules out endless recursion through links.
    const auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(SystemError("lstat", entry.path(), ec));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // The name only matters for folders: a plain file called "dist" is still copied.
      if (SkipDirectory(Text(name))) continue;
      if (auto copied = CopyTree(entry.path(), target / name); !copied) return copied;
      continue;
    }
    // The source's executable bits are not carried over, so a script in the library has to be
    // started through its interpreter.
    if (auto copied = CopyFile(entry.path(), target / name, fs::perms(0644)); !copied) return copied;
  }
  return {};
}

// Matches a prefix of the file name, ignoring case: "Nexadel-old.exe" qualifies, "my-nexadel" does
// not.
bool IsNexadelProgram(const fs::path& program) {
  std::string name = Text(program.filename());
  // tolower is defined only for unsigned char values and EOF, hence the parameter type; a plain
  // char from a non-ASCII name could be negative.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.starts_with("nexadel");
}

bool StopRecordedProcess(const fs::path& pid_file, long own_pid, milliseconds grace) {
  auto text = ReadWholeFile(pid_file);
  if (!text) return false;
  const auto pid = ParsePid(TrimView(*text));
  // Zero and negative ids mean process groups to POSIX kill, so they are refused. The upper limit
  // keeps the casts to int from changing the value: with a 64-bit long, 4294967297 would become 1.
  if (!pid || *pid <= 0 || *pid == own_pid || *pid > INT32_MAX) return false;
  // A stale file may name a process that reused the id: only this system's are ended.
  auto program = platform::ProcessProgram(static_cast<int>(*pid));
  if (!program || !IsNexadelProgram(*program)) return false;
  platform::EndProcess(static_cast<int>(*pid), grace);
  std::this_thread::sleep_for(kPauseAfterStop);
  return true;
}

Result<void> WaitForHealth(int port, std::ostream& out, milliseconds deadline_after, milliseconds pause) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  std::optional<Error> last;
  // With less than a millisecond left the remaining time truncates to 0, and the lower bound of 1
  // ms keeps the request timeout positive.
  while (std::chrono::steady_clock::now() < deadline) {
    httpclient::Request request;
    request.url = url;
    // A request never outlasts the deadline, so an instance that accepts and
    // never answers cannot hold the installer.
    request.timeout = std::max(milliseconds(1),
                               std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    auto response = httpclient::Send(request);
    if (response && response->status == 200) {
      const HealthReport report = ReadHealth(response->body);
      out << "Scripts: " << report.script_count << ". Codebase memory: " << report.cbm_status << "\n";
      out.flush();
      return {};
    }
    // Only the latest failure is kept, so the timeout message names the state the service was in
    // at the end and not the refused connections of its start.
    last = response ? MakeError(ErrorKind::kUnavailable, "health " + response->status_text) : response.error();
    // The pause is not shortened to fit the deadline, so the call can run over by about one pause:
    // 20 s with a 300 ms pause may take 20.3 s.
    std::this_thread::sleep_for(pause);
  }
  // No attempt is recorded when the deadline had already passed on entry, for example with a zero
  // deadline.
  const std::string cause = last ? last->text() : "sin respuesta";
  return Fail(ErrorKind::kTimeout, "el MCP no respondió en el puerto " + std::to_string(port) + ": " + cause);
}

}  // namespace detail

Result<void> Install(const config::AppConfig& config, std::ostream& out, std::ostream& err, const Options& options) {
  const auto trace = steptrace::StepTrace::Begin("instalar nexadel");
  // Every step that ends the run goes through here, so that the trace and the caller get the same
  // error; the health check below is the exception.
  const auto failed = [&trace](Error error) -> Result<void> {
    trace.Fail(error.text());
    return std::unexpected(std::move(error));
  };
  const fs::path& data = config.DataDirectory;
  // Both stops come before the copy because a running executable can refuse to be overwritten:
  // Linux answers ETXTBSY and Windows keeps the file locked.
  detail::StopRecordedProcess(config.PidFilePath(), platform::CurrentProcessId(), options.stop_grace);
  platform::StopBackgroundService(*options.launcher);

  auto installed = InstallBinary(data, options);
  if (!installed) return failed(installed.error());
  const fs::path library = data / "library";
  if (auto copied = InstallLibrary(library, options); !copied) return failed(copied.error());
  if (auto seeded = tunnel::SeedInstalledDevice(data); !seeded) return failed(seeded.error());
  // Written before the service is registered; the health check below asks on this same port.
  if (auto pinned = config::WritePort(data, config.Port); !pinned) return failed(pinned.error());
  if (auto fetched = cbm::EnsureBinary(config.InstalledCbmPath()); !fetched) {
    err << "codebase memory no quedó instalado: " << fetched.error().text() << "\n";
    err.flush();
  }
  // Registers the copy in the data folder, so the downloaded file is not what the service runs.
  auto registered = platform::RegisterBackgroundService(*options.launcher, *installed, data);
  if (!registered) return failed(registered.error());
  // Without start at log-on the installation still counts as done, and the run goes on to the
  // health check.
  if (!registered->starts_at_log_on) {
    err << "Nexadel quedó en ejecución, pero no se iniciará solo al iniciar sesión: no hay un administrador de "
           "servicios del usuario. Vuelve a ejecutar nexadel install después de reiniciar.\n";
    err.flush();
  }
  // Does not use failed(): the trace gets the plain error, while the caller's text also says which
  // log file to read.
  if (auto healthy = detail::WaitForHealth(config.Port, out, options.health_deadline, options.health_pause); !healthy) {
    trace.Fail(healthy.error().text());
    return Fail(healthy.error().kind, healthy.error().text() + ". Revisa " + Text(config.LogFilePath()));
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(config.Port) + "/mcp";
  out << "Nexadel en ejecución: " << address << "\n"
      << "Para conectar esta computadora con tu cuenta de Torvanel ejecuta: nexadel login\n"
      << "Librería: " << Text(library) << "\n"
      << "Log: " << Text(config.LogFilePath()) << "\n";
  out.flush();
  trace.End(address);
  return {};
}

}  // namespace nexadel::install
