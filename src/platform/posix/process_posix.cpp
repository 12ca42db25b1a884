/*
 * Starts programs with posix_spawn and either supervises them to their end or leaves them running
 * in the background. RunProcess makes the pipes, spawns, closes its copies of the child's ends and
 * hands the rest to ChildRun, whose poll loop feeds stdin, collects output, applies the time limit
 * and reaps. StartBackground points the streams at files and returns a PosixChild for waiting,
 * killing and checking. Both classes keep the reaped flag under a mutex, so that a kill is sent
 * only while the pid still belongs to the child.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/files.h"
#include "common/mutex.h"
#include "platform/posix/unique_fd.h"
#include "platform/process.h"

extern char** environ;

namespace nexadel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After the program itself has ended, its output pipes are read for at most this
// long: a process it left behind may hold them open for good.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Without a process file descriptor the end of the child is checked this often.
constexpr int kReapTickMs = 10;
constexpr std::size_t kReadChunk = 64 * 1024;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Close-on-exec keeps these descriptors out of started programs; the copies that dup2 makes on 0
// to 2 do not carry the flag.
std::expected<Pipe, int> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// "no se pudo iniciar PROGRAM: <reason>", the reason in the Spanish wording.
Error StartError(std::string_view operation, const std::filesystem::path& program, int error) {
  return SystemError(operation, program, error,
                     "no se pudo iniciar " + PathText(program) + ": " + SystemErrorText(error, ErrorWording::kSpanish));
}

bool IsExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Folders can pass the X_OK check too, so anything but a regular file is ruled out first.
  if (!S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Without a '=' find gives npos, and the whole entry counts as the name.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: ours unless cleared, then each pair set in order.
std::vector<std::string> BuildEnvironment(bool clear, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> entries;
  if (!clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : pairs) {
    // Dropping earlier entries keeps one per name: an inherited `LANG=C` and a pair LANG, `es`
    // leave just `LANG=es`. When a name is given twice, the later pair wins.
    std::erase_if(entries, [&](const std::string& entry) { return EnvName(entry) == name; });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The pointers lead into `texts`, which must outlive the array unchanged. The closing null is what
// exec expects at the end of a list.
std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Resolved against our current folder, because the child changes to its working directory before
// exec and would look up a relative path there. If that fails, the path is used as given.
std::filesystem::path AbsoluteProgram(const std::filesystem::path& program) {
  if (program.is_absolute()) return program;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  return ec ? program : absolute;
}

// Owns posix_spawn's attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // A copy would make two destructors destroy the same underlying objects.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child leads a new process group (so the whole tree can be ended), starts
  // with no blocked signals and with default dispositions (we ignore SIGPIPE).
  int ConfigureAttributes() {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    // The attributes set below take effect only when their flags are set here.
    if (int rc = ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0)
      return rc;
    // Group 0 makes the child's own pid the group id, which KillGroup relies on when it signals
    // -pid.
    if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    return ::posix_spawnattr_setsigdefault(&attr_, &defaults);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// `setup` arrives with the caller's stream redirections. File actions run in the order they were
// added, so the descriptors are duplicated onto 0 to 2 before the close-from action added here
// closes the originals. `environment` is taken by value because PointerArray needs texts it can
// point into.
Result<pid_t> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_directory, std::vector<std::string> environment,
                    SpawnSetup& setup) {
  if (int rc = setup.ConfigureAttributes(); rc != 0) return std::unexpected(StartError("posix_spawnattr", program, rc));
  if (!working_directory.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), working_directory.c_str()); rc != 0) {
      return std::unexpected(StartError("posix_spawn_file_actions", program, rc));
    }
  }
  // The child keeps only its three standard streams: descriptors that another
  // thread opens without close-on-exec (libraries do) never leak into it.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1); rc != 0) {
    return std::unexpected(StartError("posix_spawn_file_actions", program, rc));
  }
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program.string());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = PointerArray(argv_texts);
  auto envp = PointerArray(environment);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
      rc != 0) {
    std::error_code ec;
    // ENOENT can stem from the program or from the working directory; when the program exists, the
    // message names the directory.
    if (rc == ENOENT && !working_directory.empty() && std::filesystem::exists(program, ec)) {
      return std::unexpected(SystemError("chdir", working_directory, rc,
                                         "no se pudo iniciar " + PathText(program) + " en " +
                                             PathText(working_directory) + ": " +
                                             SystemErrorText(rc, ErrorWording::kSpanish)));
    }
    return std::unexpected(StartError("posix_spawn", program, rc));
  }
  return pid;
}

// ReadAvailable and WriteStdin loop until EAGAIN, so a blocking descriptor would stall the whole
// supervision. The other status flags are kept.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Blocks SIGPIPE in the calling thread while stdin is written, so that a child
// that stops reading turns into an EPIPE error rather than ending this program;
// a SIGPIPE raised by our own writes is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before this guard is not ours to consume, so it is remembered and
    // left alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout takes a pending signal without waiting for one. Left pending, it would be
      // delivered as soon as the old mask is restored.
      while (::sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// A process descriptor becomes readable when the child ends, which lets poll wait for the child
// and its pipes together. With -1 the supervision falls back to checking every kReapTickMs.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// A negative pid addresses the whole process group. Callers hold their mutex and have checked that
// the child is not reaped yet.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
}

// A child ended by SIGKILL gives exit_code -1 and signal 9, while a normal exit gives its code and
// signal 0. Any other status leaves the result as it was.
void RecordWaitStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.signal = 0;
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
}

// Reads what is available; false once the stream has ended (or failed).
bool ReadAvailable(int fd, std::string& sink, std::size_t limit) {
  char buffer[kReadChunk];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Output past the limit is still read but dropped, so the child never blocks on a full pipe.
      // With a limit of 100 and 90 bytes held, a read of 30 keeps 10.
      const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
      sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN means empty for now but still open; other errors count as the end of the stream.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The supervision of one running child: feeding stdin, draining both outputs,
// enforcing the time limit and the stop request, and reaping it.
class ChildRun {
 public:
  ChildRun(pid_t pid, const ProcessOptions& options, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd)
      : pid_(pid),
        options_(options),
        stdin_fd_(std::move(stdin_fd)),
        stdout_fd_(std::move(stdout_fd)),
        stderr_fd_(std::move(stderr_fd)),
        pid_fd_(OpenPidFd(pid)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stdin_fd_.valid()) SetNonBlocking(stdin_fd_.get());
    if (stdout_fd_.valid()) SetNonBlocking(stdout_fd_.get());
    if (stderr_fd_.valid()) SetNonBlocking(stderr_fd_.get());
    // A timeout of zero or less means no limit, and deadline_ stays empty.
    if (options.timeout.count() > 0) deadline_ = Clock::now() + options.timeout;
    // With nothing to send, closing at once gives the child end of file. A valid stdin_fd implies
    // that stdin_data is set.
    if (stdin_fd_.valid() && options.stdin_data->empty()) stdin_fd_.Reset();
  }

  // Runs until the child is reaped and both outputs have ended, or until the drain grace is over.
  // It can be called only once, because the result is moved out.
  ProcessResult Wait() {
    // The stop kills in the thread that asks for it, before request_stop returns.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (options_.stop.stop_possible()) {
      // If the stop was requested earlier, emplace runs Stop right here, before the loop begins.
      on_stop.emplace(options_.stop, std::function<void()>([this] { Stop(); }));
    }
    SigpipeGuard sigpipe_guard;
    while (true) {
      // Reaping comes before the time limit, so a child found to have ended by itself is not
      // marked as timed out.
      TryReap();
      const Progress progress = CurrentProgress();
      if (progress.reaped && !stdout_fd_.valid() && !stderr_fd_.valid()) break;
      if (progress.reaped && Clock::now() >= drain_until_) break;
      EnforceTimeLimit();
      PollOnce(sigpipe_guard);
    }
    // Declared after on_stop and therefore released before it: the callback's destructor waits for
    // a Stop under way, and that Stop may be waiting for this mutex.
    MutexLock lock(mutex_);
    if (!reaped_) ReapBlockingLocked();
    result_.stopped = stopped_;
    result_.timed_out = timed_out_;
    return std::move(result_);
  }

 private:
  // A snapshot of the flags that the loop can use without the lock. A stop may set `killed` right
  // afterwards, so EnforceTimeLimit checks the flags again under the lock before it kills.
  struct Progress {
    bool reaped = false;
    bool killed = false;
  };

  Progress CurrentProgress() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return {reaped_, killed_};
  }

  void Stop() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      // The first kill decides the outcome, so stopped_ and timed_out_ are never both set.
      if (reaped_ || killed_) return;
      KillGroup(pid_);
      killed_ = true;
      stopped_ = true;
    }
    Wake();
  }

  // Makes a sleeping poll return, so that the loop sees killed_ and works out its timeout afresh.
  // Without an eventfd the child's end is what wakes the loop.
  void Wake() {
    if (!wake_fd_.valid()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  void TryReap() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (reaped_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r == -1 && errno == EINTR);
    // waitpid gives 0 while the child still runs, and then nothing changes until the next pass.
    if (r == pid_) {
      RecordWaitStatus(status, result_);
      reaped_ = true;
      // Starts the drain grace, which applies only while a leftover process holds an output pipe
      // open.
      drain_until_ = Clock::now() + kDrainGrace;
      // Unsent input is given up here, since the program it was meant for has ended.
      stdin_fd_.Reset();
    }
  }

  void ReapBlockingLocked() REQUIRES(mutex_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    RecordWaitStatus(status, result_);
    reaped_ = true;
  }

  void EnforceTimeLimit() EXCLUDES(mutex_) {
    if (!deadline_ || Clock::now() < *deadline_) return;
    MutexLock lock(mutex_);
    if (killed_ || reaped_) return;
    KillGroup(pid_);
    killed_ = true;
    timed_out_ = true;
  }

  // Picks the next moment the loop must act: the end of the drain grace after the reap, or else
  // the deadline; -1 waits without limit. After a kill the deadline is left out, because once
  // passed it would give 0 and make the loop spin until the child is gone.
  int PollTimeoutMs(const Progress& progress) const {
    std::optional<Clock::time_point> until;
    if (progress.reaped) {
      until = drain_until_;
    } else if (!progress.killed && deadline_) {
      until = deadline_;
    }
    int timeout = -1;
    if (until) {
      // Rounded up, so 0.4 ms left becomes 1 and not 0, which would poll in a busy loop until the
      // moment came.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      // A moment already past gives 0, and the upper bound, about 12 days, keeps the value within
      // int.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    // Without a process descriptor nothing announces the child's end, so the wait is cut to one
    // tick: -1 and 500 both become 10, while 3 stays 3.
    if (!progress.reaped && !pid_fd_.valid()) timeout = timeout < 0 ? kReapTickMs : std::min(timeout, kReapTickMs);
    return timeout;
  }

  void PollOnce(SigpipeGuard& sigpipe_guard) {
    const Progress progress = CurrentProgress();
    // Room for the most that can be added below: both outputs, stdin, the process descriptor and
    // the wake-up.
    pollfd fds[5];
    int count = 0;
    // -1 marks a descriptor that is not part of this round, so its result is not looked at.
    int stdout_at = -1, stderr_at = -1, stdin_at = -1, wake_at = -1;
    auto add = [&](int fd, short events) {
      fds[count] = pollfd{fd, events, 0};
      return count++;
    };
    if (stdout_fd_.valid()) stdout_at = add(stdout_fd_.get(), POLLIN);
    if (stderr_fd_.valid()) stderr_at = add(stderr_fd_.get(), POLLIN);
    if (stdin_fd_.valid()) stdin_at = add(stdin_fd_.get(), POLLOUT);
    // Its index is not kept, because its only task is to end the poll; TryReap does the rest in
    // the next pass. After the reap it would stay readable and make the loop spin, so it is left
    // out.
    if (!progress.reaped && pid_fd_.valid()) add(pid_fd_.get(), POLLIN);
    // A wake-up only announces a kill, so it has no further use once `killed` is set.
    if (!progress.killed && wake_fd_.valid()) wake_at = add(wake_fd_.get(), POLLIN);

    const int ready = ::poll(fds, static_cast<nfds_t>(count), PollTimeoutMs(progress));
    // A timeout or an interrupted poll has nothing to serve; the loop in Wait checks everything
    // again.
    if (ready <= 0) return;
    // Any event leads to a read, a hang-up included, so data still in the pipe is collected before
    // the stream is closed.
    if (stdout_at >= 0 && fds[stdout_at].revents != 0) {
      if (!ReadAvailable(stdout_fd_.get(), result_.stdout_data, options_.max_output_bytes)) stdout_fd_.Reset();
    }
    if (stderr_at >= 0 && fds[stderr_at].revents != 0) {
      if (!ReadAvailable(stderr_fd_.get(), result_.stderr_data, options_.max_output_bytes)) stderr_fd_.Reset();
    }
    if (stdin_at >= 0 && fds[stdin_at].revents != 0) WriteStdin(fds[stdin_at].revents, sigpipe_guard);
    if (wake_at >= 0 && (fds[wake_at].revents & POLLIN) != 0) {
      // Reading resets the eventfd's counter; otherwise it would stay readable and wake later
      // polls again.
      std::uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &value, sizeof value);
    }
  }

  void WriteStdin(short revents, SigpipeGuard& sigpipe_guard) {
    // An error event without POLLOUT means that no more can be written, so the rest of the input
    // is dropped.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLOUT) == 0) {
      stdin_fd_.Reset();
      return;
    }
    const std::string& data = *options_.stdin_data;
    while (stdin_written_ < data.size()) {
      const ssize_t n = ::write(stdin_fd_.get(), data.data() + stdin_written_, data.size() - stdin_written_);
      if (n > 0) {
        stdin_written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe is full. stdin_written_ keeps the place, and the next POLLOUT continues from
      // there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EPIPE) sigpipe_guard.NoteBrokenPipe();
      break;  // the child does not read any more
    }
    // Reached when all is sent or the child has stopped reading; closing the pipe gives it end of
    // file.
    stdin_fd_.Reset();
  }

  const pid_t pid_;
  // Held by reference, so the caller's options must outlive the run.
  const ProcessOptions& options_;
  // The descriptors, the deadline and the outputs belong to the supervising thread.
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  UniqueFd pid_fd_;
  UniqueFd wake_fd_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point drain_until_{};
  std::size_t stdin_written_ = 0;
  // Shared with the thread that requests a stop: a kill must never follow the
  // reap, after which the process group id may belong to someone else.
  Mutex mutex_;
  bool reaped_ GUARDED_BY(mutex_) = false;
  bool killed_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool timed_out_ GUARDED_BY(mutex_) = false;
  ProcessResult result_;
};

std::expected<UniqueFd, int> OpenFd(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int Pid() const override { return pid_; }

  int Wait() override {
    // Waits without reaping, so that Kill and Running never race with a pid
    // already given back to the system.
    siginfo_t info{};
    // A child that Running has already reaped makes waitid fail, and the loop ends as well.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    MutexLock lock(mutex_);
    // The child has ended by now, so waiting without WNOHANG does not hold the mutex for long. If
    // Running got there first this returns at once, and the exit code it stored is used.
    ReapLocked(0);
    return exit_code_;
  }

  void Kill() override {
    MutexLock lock(mutex_);
    if (!reaped_) KillGroup(pid_);
  }

  // Reaps an ended child as a side effect and keeps its exit code for a later Wait.
  bool Running() override {
    MutexLock lock(mutex_);
    ReapLocked(WNOHANG);
    return !reaped_;
  }

 private:
  void ReapLocked(int flags) REQUIRES(mutex_) {
    if (reaped_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r == -1 && errno == EINTR);
    if (r == pid_) {
      ProcessResult result;
      RecordWaitStatus(status, result);
      exit_code_ = result.exit_code;
      reaped_ = true;
    } else if (r == -1) {
      reaped_ = true;  // not our child any more (reaped elsewhere)
    }
  }

  const pid_t pid_;
  Mutex mutex_;
  bool reaped_ GUARDED_BY(mutex_) = false;
  // Stays -1 until the reap, and also when a signal ended the child or it was reaped elsewhere.
  int exit_code_ GUARDED_BY(mutex_) = -1;
};

}  // namespace

Result<std::filesystem::path> FindProgram(std::string_view name) {
  if (name.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el nombre del programa");
  const std::filesystem::path given{std::string(name)};
  // A name with a slash is taken as a path and never looked up in PATH.
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(given)) return given;
    return Fail(ErrorKind::kNotFound, "no se encontró el programa " + std::string(name));
  }
  const char* path_variable = ::getenv("PATH");
  std::string_view search = path_variable != nullptr ? path_variable : "";
  std::size_t start = 0;
  // For `/bin:/usr/bin` the passes cover 0 to 4 and 5 to 13; `start` then becomes 14, past the
  // size of 13, and the loop ends.
  while (start <= search.size() && !search.empty()) {
    auto end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    // Only absolute folders: an empty or relative entry would let the current
    // folder decide which program runs.
    if (!dir.empty() && dir.front() == '/') {
      auto candidate = std::filesystem::path(std::string(dir)) / given;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return Fail(ErrorKind::kNotFound, "no se encontró el programa " + std::string(name) + " en PATH");
}

Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  if (options.program.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el programa que iniciar");
  const auto program = AbsoluteProgram(options.program);

  std::optional<Pipe> in_pipe;
  // Absent input gives the child /dev/null, while present but empty input gives it a pipe that
  // ChildRun closes at once.
  if (options.stdin_data) {
    auto made = MakePipe();
    if (!made) return std::unexpected(StartError("pipe2", program, made.error()));
    in_pipe = std::move(*made);
  }
  auto out_pipe = MakePipe();
  if (!out_pipe) return std::unexpected(StartError("pipe2", program, out_pipe.error()));
  std::optional<Pipe> err_pipe;
  if (!options.merge_stderr) {
    auto made = MakePipe();
    if (!made) return std::unexpected(StartError("pipe2", program, made.error()));
    err_pipe = std::move(*made);
  }

  SpawnSetup setup;
  auto* actions = setup.actions();
  if (in_pipe) {
    ::posix_spawn_file_actions_adddup2(actions, in_pipe->read_end.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions, out_pipe->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, err_pipe ? err_pipe->write_end.get() : out_pipe->write_end.get(),
                                     STDERR_FILENO);

  auto pid = Spawn(program, options.args, options.working_directory,
                   BuildEnvironment(options.clear_environment, options.environment), setup);
  if (!pid) return std::unexpected(pid.error());

  // Only the child keeps its ends: our copies would hold the pipes open.
  UniqueFd stdin_fd;
  if (in_pipe) {
    in_pipe->read_end.Reset();
    stdin_fd = std::move(in_pipe->write_end);
  }
  out_pipe->write_end.Reset();
  UniqueFd stderr_fd;
  if (err_pipe) {
    err_pipe->write_end.Reset();
    stderr_fd = std::move(err_pipe->read_end);
  }
  ChildRun run(*pid, options, std::move(stdin_fd), std::move(out_pipe->read_end), std::move(stderr_fd));
  return run.Wait();
}

Result<std::unique_ptr<ChildProcess>> StartBackground(const BackgroundOptions& options) {
  if (options.program.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el programa que iniciar");
  const auto program = AbsoluteProgram(options.program);
  auto null_in = OpenFd("/dev/null", O_RDONLY);
  if (!null_in) return std::unexpected(StartError("open", program, null_in.error()));
  // output_to_stderr takes precedence over output_file, and the named file is then not even
  // created.
  auto output = options.output_file.empty() || options.output_to_stderr
                    ? OpenFd("/dev/null", O_WRONLY)
                    : OpenFd(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!output) {
    return std::unexpected(SystemError("open", options.output_file, output.error(),
                                       "no se pudo abrir " + PathText(options.output_file) + ": " +
                                           SystemErrorText(output.error(), ErrorWording::kSpanish)));
  }
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(setup.actions(), null_in->get(), STDIN_FILENO);
  // The child inherits our stderr as descriptor 2, so only its stdout needs redirecting.
  if (options.output_to_stderr) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), STDERR_FILENO, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_adddup2(setup.actions(), output->get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(setup.actions(), output->get(), STDERR_FILENO);
  }
  // Background children always start from our environment, with the given pairs set on top.
  auto pid = Spawn(program, options.args, options.working_directory, BuildEnvironment(false, options.environment),
                   setup);
  if (!pid) return std::unexpected(pid.error());
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*pid));
}

// There is no separate search of system folders here; PATH decides, as in FindProgram.
Result<std::filesystem::path> FindSystemProgram(std::string_view name) { return FindProgram(name); }

}  // namespace nexadel::platform
