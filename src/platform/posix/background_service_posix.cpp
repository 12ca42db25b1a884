/*
 * Keeps the program running in the background, as a systemd user unit when the user's manager
 * answers and as a detached process otherwise. Registration writes the unit file and then has
 * systemctl reload, enable and restart it, while the fallback forks twice so that the program
 * outlives its starter. Starting again picks its route by the control group this process is in,
 * not by whether the manager answers. The systemctl calls go through the caller's ProcessLauncher;
 * detached starts fork directly and learn of an exec failure through a pipe.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/files.h"
#include "platform/background_service.h"
#include "platform/system.h"

extern char** environ;

namespace nexadel::platform {
namespace {

namespace fs = std::filesystem;
constexpr auto kSystemctlLimit = std::chrono::seconds(30);
constexpr std::string_view kUnitName = "nexadel.service";

// Stderr is merged into stdout_data, so SystemctlOk can show what systemctl complained about. A
// non-zero exit is not turned into an error here; callers judge it with success().
Result<ProcessResult> Systemctl(ProcessLauncher& launcher, std::vector<std::string> args) {
  auto systemctl = FindProgram("systemctl");
  if (!systemctl) return std::unexpected(systemctl.error());
  ProcessOptions options;
  options.program = *systemctl;
  options.args = {"--user"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.timeout = kSystemctlLimit;
  options.merge_stderr = true;
  options.max_output_bytes = 64 * 1024;
  return launcher.Run(options);
}

Result<void> SystemctlOk(ProcessLauncher& launcher, std::vector<std::string> args) {
  // Built before args is moved from on the next line. args must not be empty, since front() needs
  // an element.
  const std::string what = "systemctl --user " + args.front();
  auto run = Systemctl(launcher, std::move(args));
  if (!run) return std::unexpected(run.error());
  if (!run->success()) {
    return Fail(ErrorKind::kUnavailable, what + ": " + run->status_text() + ": " + run->stdout_data);
  }
  return {};
}

// Whether this user's service manager answers on its bus.
bool UserManagerAnswers(ProcessLauncher& launcher) {
  auto run = Systemctl(launcher, {"show-environment"});
  return run && run->success();
}

// An empty path means that no home directory was found, which InstallUserUnit turns into an error.
// An XDG_CONFIG_HOME that is set but empty counts as unset.
fs::path UserUnitDirectory() {
  if (auto config = GetEnv("XDG_CONFIG_HOME"); config && !config->empty()) return fs::path(*config) / "systemd/user";
  auto home = HomeDirectory();
  return home ? *home / ".config/systemd/user" : fs::path();
}

Result<void> InstallUserUnit(ProcessLauncher& launcher, const fs::path& executable, const fs::path& data_directory) {
  const fs::path folder = UserUnitDirectory();
  if (folder.empty()) return Fail(ErrorKind::kNotFound, "no se encontró la carpeta de servicios del usuario");
  if (auto made = CreateDirectories(folder); !made) return made;
  if (auto written = WriteFileAtomic(folder / kUnitName, SystemdUserUnit(executable, data_directory)); !written) {
    return written;
  }
  // The unit file has to be in place before the manager rereads its units. The final restart also
  // starts a stopped unit, so a first installation and an update take the same path.
  if (auto reloaded = SystemctlOk(launcher, {"daemon-reload"}); !reloaded) return reloaded;
  if (auto enabled = SystemctlOk(launcher, {"enable", std::string(kUnitName)}); !enabled) return enabled;
  return SystemctlOk(launcher, {"restart", std::string(kUnitName)});
}

// Whether this process runs as the unit's instance (its control group is the unit's).
bool RunsAsUserUnit() {
  auto groups = ReadWholeFile("/proc/self/cgroup");
  // The slash and the newline pin the unit to the last component of a line:
  // `/app.slice/nexadel.service` matches, `/nexadel.service/child` does not.
  return groups && groups->find("/" + std::string(kUnitName) + "\n") != std::string::npos;
}

}  // namespace

Result<ServiceStart> RegisterBackgroundService(ProcessLauncher& launcher, const fs::path& executable,
                                               const fs::path& data_directory) {
  if (UserManagerAnswers(launcher)) {
    // Once the manager has answered, a failed installation is reported and does not fall back to a
    // detached start.
    if (auto installed = InstallUserUnit(launcher, executable, data_directory); !installed) {
      return std::unexpected(installed.error());
    }
    return ServiceStart{.starts_at_log_on = true};
  }
  if (auto started = StartDetached(executable, {"serve"}, data_directory); !started) {
    return std::unexpected(started.error());
  }
  return ServiceStart{.starts_at_log_on = false};
}

void StopBackgroundService(ProcessLauncher& launcher) {
  // Best effort: the outcome is dropped, and without a manager nothing is stopped.
  if (UserManagerAnswers(launcher)) (void)Systemctl(launcher, {"stop", std::string(kUnitName)});
}

// Within the unit, --no-block only queues the restart; a systemctl that waited would belong to the
// very group being restarted.
Result<void> StartInstanceAgain(ProcessLauncher& launcher, const fs::path& executable, const fs::path& data_directory) {
  // Inside the unit a detached child would be ended with the unit's control group.
  if (RunsAsUserUnit()) return SystemctlOk(launcher, {"restart", "--no-block", std::string(kUnitName)});
  return StartDetached(executable, {"serve"}, data_directory);
}

// Success means that exec happened, not that the program kept running. The report pipe is
// close-on-exec, so a successful exec makes the parent read 0 bytes, while a failed step sends its
// errno as one int.
Result<void> StartDetached(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& working_directory) {
  // Everything the children use is made before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text{PathText(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay unchanged until exec.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  const std::string directory = PathText(working_directory);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", program, errno));

  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(SystemError("fork", program, error));
  }
  if (middle == 0) {
    // The middle child leads a new session, starts the program's process and
    // leaves at once, so the program is nobody's child but init's.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so each is put back to its default. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    const int null_device = ::open("/dev/null", O_RDWR);
    int error = 0;
    if (null_device < 0 || ::dup2(null_device, 0) < 0 || ::dup2(null_device, 1) < 0 || ::dup2(null_device, 2) < 0) {
      error = errno;
    } else if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
      error = errno;
    } else {
      ::syscall(SYS_close_range, 3u, ~0u, 0x4u /* CLOSE_RANGE_CLOEXEC: the report pipe stays until exec */);
      ::execve(argv[0], argv.data(), environ);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // The middle child leaves right after its own fork, so this wait is short and keeps it from
  // staying a zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The read ends when exec or exit closes the last write end, which is why the parent had to
  // close its own copy first.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    return std::unexpected(
        SystemError("exec", program, error,
                    "no se pudo iniciar " + PathText(program) + ": " + SystemErrorText(error, ErrorWording::kSpanish)));
  }
  return {};
}

Result<fs::path> ProcessProgram(int pid) {
  if (pid <= 0) return Fail(ErrorKind::kInvalidArgument, "pid inválido");
  std::error_code ec;
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  auto program = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(SystemError("readlink", link, ec));
  return program;
}

void EndProcess(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  if (::kill(pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Signal 0 only probes. A grace of 100 ms allows about five probes, 20 ms apart, before SIGKILL;
  // a grace of zero goes to SIGKILL at once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
}

}  // namespace nexadel::platform
