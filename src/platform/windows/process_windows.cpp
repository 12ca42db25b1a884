/*
 * Finds programs on disk and runs them as child processes, either to completion with captured
 * output or in the background. Both ways make the program path absolute, prepare inheritable
 * standard handles and go through Start, which creates the process suspended, tries to put it in a
 * job and resumes it. RunProcess then hands its pipe ends to a writer and readers using overlapped
 * I/O, and Supervise drives them from one wait loop until the process has ended and its output is
 * drained or the drain time is up. StartBackground uses no pipes and returns an object owning the
 * process and job handles.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/mutex.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/utf16.h"
#include "platform/windows/windows_error.h"

namespace nexadel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After the program itself has ended, its output pipes are read for at most this
// long: a process it left behind may hold them open for good.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Used for the pipe's buffers, for the size of one read and as the largest single write.
constexpr DWORD kPipeBuffer = 64 * 1024;
// A program may also exit with 1 by itself, so the stopped and timed_out flags of the result, not
// this code, tell a kill apart.
constexpr DWORD kKilledExitCode = 1;

std::string PathText(const std::filesystem::path& path) { return Narrow(path.native()); }

// Resolves against this process's current folder, not the child's working directory. If that
// fails, the path is kept as given.
std::filesystem::path AbsoluteProgram(const std::filesystem::path& program) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  return ec ? program : absolute;
}

// Owns one kernel handle. It can be moved but not copied, so two objects do not close the same
// handle. INVALID_HANDLE_VALUE, the failure result of CreateFileW and CreateNamedPipeW, is stored
// as null so that valid() needs a single test.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  void Reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// "no se pudo iniciar PROGRAM: <reason>", the reason in the Spanish wording.
Error StartError(std::string_view operation, const std::filesystem::path& program, DWORD error) {
  return WindowsError(operation, program, error,
                      "no se pudo iniciar " + PathText(program) + ": " +
                          WindowsErrorText(error, ErrorWording::kSpanish));
}

// A missing path and a folder both give false, so a folder named tool.exe is not taken for a
// program.
bool IsFile(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// Asks twice: the first call returns the size with the terminating null, the second the length
// without it. For the value "abc" that is 4, then 3, and resize drops the spare null.
std::optional<std::wstring> EnvironmentValue(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written);
  return value;
}

// Splits at semicolons, strips one pair of surrounding quotes from an item and drops empty items:
// a;;"b c" gives a and b c.
std::vector<std::wstring> SplitList(std::wstring_view text) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  // start can equal the size after a trailing semicolon. For "a;" it goes 0, 2, 3: the pass at 2
  // sees an empty item, and 3 ends the loop.
  while (start <= text.size()) {
    auto end = text.find(L';', start);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring item(text.substr(start, end - start));
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

// Executable extensions from PATHEXT, upper-cased, each with its dot.
std::vector<std::wstring> ExecutableExtensions() {
  std::vector<std::wstring> extensions;
  const auto pathext = EnvironmentValue(L"PATHEXT");
  for (auto& ext : SplitList(pathext ? *pathext : L".COM;.EXE;.BAT;.CMD")) {
    // SplitList drops empty items, so front() has a character to read.
    if (ext.front() != L'.') ext.insert(ext.begin(), L'.');
    extensions.push_back(Upper(ext));
  }
  return extensions;
}

// A dot counts only after the last separator: C:\v1.2\tool has no extension, tool.exe has one. The
// colon is a separator too, for names such as C:tool.
bool HasExtension(std::wstring_view file) {
  const auto dot = file.rfind(L'.');
  const auto separator = file.find_last_of(L":\\/");
  return dot != std::wstring_view::npos && (separator == std::wstring_view::npos || dot > separator);
}

// The file itself when it has an extension, else the first of file + extension.
std::optional<std::filesystem::path> FindExecutable(const std::wstring& file,
                                                    const std::vector<std::wstring>& extensions) {
  // A dotted name that is no file as it stands still goes through the list below, so tool.v2 can
  // find tool.v2.exe.
  if (HasExtension(file) && IsFile(file)) return std::filesystem::path(file);
  for (const auto& ext : extensions) {
    std::wstring candidate = file + ext;
    if (IsFile(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

bool IsBatchFile(const std::filesystem::path& program) {
  const auto ext = Upper(program.extension().native());
  return ext == L".BAT" || ext == L".CMD";
}

// Command line quoting understood by the C runtime's argument parser.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // There is no end test here because a run of backslashes can reach the end of arg; the check
  // after the inner loop handles that and the plain end alike.
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubled for the backslashes themselves, plus one to escape the quote: one backslash and a
      // quote become three backslashes and a quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes before any other character are literal and stay as they are.
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

Result<std::wstring> CommandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // A batch file runs under cmd.exe, which gives its own meaning to these
  // characters whatever the quoting: refuse them rather than run something else.
  if (IsBatchFile(program)) {
    for (const auto& arg : args) {
      // The double quote is refused too, because AppendQuoted would escape it with a backslash,
      // which cmd.exe does not take as an escape.
      if (arg.find_first_of("%!^&|<>\"\r\n") != std::string::npos) {
        return Fail(ErrorKind::kInvalidArgument, "argumento no admitido por un archivo por lotes: " + arg);
      }
    }
  }
  std::wstring line;
  // The child's C runtime takes the first item as argv[0], so the program leads the line even
  // though CreateProcessW also gets its path separately.
  AppendQuoted(line, program.native());
  for (const auto& arg : args) {
    line += L' ';
    AppendQuoted(line, Widen(arg));
  }
  return line;
}

std::wstring EnvName(const std::wstring& entry) {
  // Entries such as "=C:=C:\dir" keep the leading "=" in their name.
  const auto equals = entry.find(L'=', 1);
  // Without a later "=", equals is npos and the whole entry is the name.
  return entry.substr(0, equals);
}

// An ordinal comparison that ignores case (the TRUE), so Path and PATH are one variable whatever
// the locale.
bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The child's environment block: ours unless cleared, then each pair set in order
// (names compared without regard to case), sorted as Windows expects.
std::wstring EnvironmentBlock(bool clear, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::wstring> entries;
  if (!clear) {
    if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
      // The block is a run of null-terminated strings ended by an empty one; the + 1 steps over
      // each terminator.
      for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) entries.emplace_back(entry);
      FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [name, value] : pairs) {
    const std::wstring wide_name = Widen(name);
    // Erasing first lets a pair replace an inherited variable or an earlier pair of the same name,
    // so the last one wins.
    std::erase_if(entries, [&](const std::wstring& entry) { return SameName(EnvName(entry), wide_name); });
    entries.push_back(wide_name + L"=" + Widen(value));
  }
  // Compares the names alone. By name A comes before A-B, whereas comparing whole entries would
  // put A-B=1 before A=1, because "-" sorts below "=".
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto name_a = EnvName(a);
    const auto name_b = EnvName(b);
    return CompareStringOrdinal(name_a.c_str(), static_cast<int>(name_a.size()), name_b.c_str(),
                                static_cast<int>(name_b.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // The block must end in two nulls. With entries, the last one's terminator and the null below
  // make the pair; with none, both are added here.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The TRUE makes a handle inheritable, which Start's handle list requires of the handles it names.
SECURITY_ATTRIBUTES Inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// One end of an anonymous-style pipe that this program uses with overlapped I/O,
// the other end inheritable for the child.
struct PipePair {
  UniqueHandle ours;
  UniqueHandle childs;
};

// child_reads is true for the child's standard input and false for its outputs. A named pipe is
// used because the ends made by CreatePipe do not support overlapped I/O. Failures come back as
// the plain Windows code, which the caller words.
std::expected<PipePair, DWORD> MakePipe(bool child_reads) {
  // The counter keeps names apart when several threads make pipes in the same clock tick; the
  // process id does so between processes. Should a name be taken anyway,
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail instead of joining that pipe.
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\nexadel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  // The null security attributes leave our end non-inheritable. A child holding a copy of it would
  // keep the pipe alive after we close ours.
  UniqueHandle ours(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!ours.valid()) return std::unexpected(GetLastError());
  SECURITY_ATTRIBUTES inherit = Inheritable();
  // Opened without FILE_FLAG_OVERLAPPED, so the child gets an ordinary synchronous handle, which
  // is what C runtime streams expect.
  UniqueHandle childs(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!childs.valid()) return std::unexpected(GetLastError());
  return PipePair{std::move(ours), std::move(childs)};
}

// Serves for a standard stream that is not connected: reading NUL gives end of file at once, and
// what is written to it is discarded.
std::expected<UniqueHandle, DWORD> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit = Inheritable();
  UniqueHandle handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return std::unexpected(GetLastError());
  return handle;
}

// An inheritable copy of this program's standard error; the null device when it has none.
std::expected<UniqueHandle, DWORD> InheritableStandardError() {
  const HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OpenNul(GENERIC_WRITE);
  HANDLE copy = nullptr;
  // Duplicating gives the child an inheritable handle without changing the inheritance setting of
  // our own.
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return OpenNul(GENERIC_WRITE);
  }
  return UniqueHandle(copy);
}

// Keeping the process handle open also keeps the system from giving pid to another process.
struct StartedProcess {
  UniqueHandle process;
  UniqueHandle job;  // empty when the process could not be put in a job
  DWORD pid = 0;
};

// Starts the program suspended with exactly the three standard handles inherited,
// puts it in a job object of its own (so that its whole tree can be ended), then
// lets it run.
Result<StartedProcess> Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_directory, std::wstring environment, HANDLE std_in,
                             HANDLE std_out, HANDLE std_err) {
  // Built first, so a refused batch argument ends the call before a process exists.
  auto command_line = CommandLine(program, args);
  if (!command_line) return std::unexpected(command_line.error());

  // A handle that occurs twice is listed once, since repeats can make process creation fail. With
  // one handle for both outputs, {in, out, out} becomes {in, out}.
  std::vector<HANDLE> inherited{std_in};
  for (HANDLE handle : {std_out, std_err}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
  }
  SIZE_T attribute_size = 0;
  // This call is meant to fail: it just reports how many bytes a list with one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    return std::unexpected(StartError("InitializeProcThreadAttributeList", program, GetLastError()));
  }
  // Declared after attribute_storage, so on each return below the list is deleted before its
  // memory is freed.
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  // The list stores a pointer to the handles, not a copy, so inherited must stay alive and
  // unchanged until CreateProcessW has returned.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(StartError("UpdateProcThreadAttribute", program, GetLastError()));
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, needed together with EXTENDED_STARTUPINFO_PRESENT for the
  // attribute list to be read.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_in;
  startup.StartupInfo.hStdOutput = std_out;
  startup.StartupInfo.hStdError = std_err;
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION info{};
  // CREATE_SUSPENDED holds the program until it is in its job; otherwise it could start children
  // first, and those would stay outside the job. CREATE_UNICODE_ENVIRONMENT matches the wide
  // characters of the environment block.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  const wchar_t* directory = working_directory.empty() ? nullptr : working_directory.c_str();
  // The command line is passed as a writable buffer because CreateProcessW may modify it. Handle
  // inheritance has to be TRUE for the handle list to work; the list then narrows it.
  if (!CreateProcessW(program.c_str(), command_line->data(), nullptr, nullptr, TRUE, flags, environment.data(),
                      directory, &startup.StartupInfo, &info)) {
    const DWORD error = GetLastError();
    // These codes can refer to the working directory as well as to the program. When the program
    // file exists, the message names the folder too.
    if (directory != nullptr && (error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND) && IsFile(program)) {
      return std::unexpected(WindowsError("CreateProcessW", working_directory, error,
                                          "no se pudo iniciar " + PathText(program) + " en " +
                                              PathText(working_directory) + ": " +
                                              WindowsErrorText(error, ErrorWording::kSpanish)));
    }
    return std::unexpected(StartError("CreateProcessW", program, error));
  }
  StartedProcess started;
  started.process = UniqueHandle(info.hProcess);
  started.pid = info.dwProcessId;
  UniqueHandle thread(info.hThread);
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  // If the job cannot be made or joined, the process runs all the same with started.job empty, and
  // KillTree then reaches just the process itself.
  if (job.valid() && AssignProcessToJobObject(job.get(), info.hProcess)) started.job = std::move(job);
  ResumeThread(thread.get());
  return started;
}

// The direct TerminateProcess covers a process without a job. Results are ignored, so calling this
// for a process that has already ended is harmless.
void KillTree(const StartedProcess& started) {
  if (started.job.valid()) TerminateJobObject(started.job.get(), kKilledExitCode);
  TerminateProcess(started.process.get(), kKilledExitCode);
}

// Overlapped reading of one output pipe into a capture with a size cap.
class PipeReader {
 public:
  // sink is not owned and must outlive the reader. limit caps the sink's total size, not one read.
  // If the pipe or the event is missing, no read starts and open() is false from the outset.
  PipeReader(UniqueHandle pipe, std::string* sink, std::size_t limit)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), sink_(sink), limit_(limit) {
    if (pipe_.valid() && event_.valid()) StartRead();
  }
  ~PipeReader() { Close(); }
  // Windows holds a pointer to overlapped_ while a read is pending, so the object must not change
  // its address. Deleting the copies rules out moves as well.
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool open() const { return pending_; }
  // The event is manual-reset because Supervise waits on it and then tests it again with
  // Signalled; an auto-reset event could be cleared by the first wait and the data missed.
  HANDLE event() const { return event_.get(); }

  // Called when the event is signalled: takes the data and reads on.
  void Complete() {
    if (!pending_) return;
    DWORD read = 0;
    // Cleared before the result is known, so open() is false after a failure; StartRead sets it
    // again once another read is under way.
    pending_ = false;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &read, FALSE)) {
      pipe_.Reset();  // broken pipe: every writer has gone
      return;
    }
    // Bytes over the limit are still read, then dropped, so the child does not block on a full
    // pipe. With a limit of 100, 90 bytes held and 64 read, room is 10: 10 are kept and 54
    // dropped.
    const std::size_t room = sink_->size() < limit_ ? limit_ - sink_->size() : 0;
    sink_->append(buffer_.data(), std::min<std::size_t>(room, read));
    StartRead();
  }

  // Can be called repeatedly: a second call finds nothing pending and no handle.
  void Close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      // The TRUE waits for the cancelled read to finish. Until then Windows may still write to
      // overlapped_ and buffer_, which must not be freed.
      GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    pipe_.Reset();
  }

 private:
  void StartRead() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    ResetEvent(event_.get());
    // A read that completes at once signals the event just as a pending one does later, so both
    // are collected in Complete.
    if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      pipe_.Reset();
    }
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  std::string* sink_;
  std::size_t limit_;
  OVERLAPPED overlapped_{};
  std::vector<char> buffer_ = std::vector<char>(kPipeBuffer);
  bool pending_ = false;
};

// Overlapped writing of the standard input bytes, then closing the pipe.
class PipeWriter {
 public:
  // Holds a reference to data, which must outlive the writer. Empty data closes the pipe straight
  // away, and the child reads end of file.
  PipeWriter(UniqueHandle pipe, const std::string& data)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), data_(data) {
    if (pipe_.valid() && event_.valid()) StartWrite();
  }
  ~PipeWriter() { Close(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  bool open() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  void Complete() {
    if (!pending_) return;
    DWORD written = 0;
    pending_ = false;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &written, FALSE)) {
      pipe_.Reset();  // the child stopped reading
      return;
    }
    offset_ += written;
    StartWrite();
  }

  // Gives up input not yet sent. As in PipeReader, the cancelled operation must finish before its
  // memory can go.
  void Close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    pipe_.Reset();
  }

 private:
  // Sends one chunk; Complete calls it again for the next. 150000 bytes go out as 65536, 65536 and
  // 18928, and the call after that closes the pipe.
  void StartWrite() {
    if (offset_ >= data_.size()) {
      pipe_.Reset();  // end of input
      return;
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    ResetEvent(event_.get());
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data_.size() - offset_, kPipeBuffer));
    if (WriteFile(pipe_.get(), data_.data() + offset_, chunk, nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      pipe_.Reset();
    }
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  const std::string& data_;
  std::size_t offset_ = 0;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// The zero timeout makes this a test, not a wait.
bool Signalled(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

// Rounds up, so that 0.3 ms gives a wait of 1 and not a busy loop of zero waits. A past moment
// gives 0, and the cap keeps a distant one from reading as INFINITE.
DWORD MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// Feeds stdin, drains the outputs (the readers write into `result`), enforces the
// time limit and the stop request, and waits for the end.
void Supervise(StartedProcess& started, const ProcessOptions& options, PipeWriter* writer, PipeReader& out_reader,
               PipeReader* err_reader, ProcessResult& result) {
  UniqueHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Declared after stop_event and so destroyed before it. Its destructor waits for a callback
  // running in another thread, which therefore finds the event handle still open.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible() && stop_event.valid()) {
    // The stop kills in the thread that asks for it, before request_stop returns:
    // the job and process handles stay valid until this function has returned.
    HANDLE event = stop_event.get();
    // If the stop was requested earlier, the callback runs right here, inside emplace.
    on_stop.emplace(options.stop, std::function<void()>([&started, event] {
                      KillTree(started);
                      SetEvent(event);
                    }));
  }
  std::optional<Clock::time_point> deadline;
  // A timeout of zero or less means no limit.
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  bool exited = false;
  bool killed = false;
  Clock::time_point drain_until{};

  while (true) {
    // Looked at before the time limit, so a program already seen to have ended is not reported as
    // timed out.
    if (!exited && Signalled(started.process.get())) {
      exited = true;
      // A stop request kills the tree in the requesting thread, so the exit it
      // causes may be seen here before the request is.
      if (!killed && options.stop.stop_requested()) result.stopped = true;
      drain_until = Clock::now() + kDrainGrace;
      if (writer != nullptr) writer->Close();
    }
    const bool readers_open = out_reader.open() || (err_reader != nullptr && err_reader->open());
    // After the exit the loop goes on only while an output is open and the drain time has not
    // passed.
    if (exited && (!readers_open || Clock::now() >= drain_until)) break;
    if (!exited && !killed) {
      // The stop request is tested first, so it is the one reported when the deadline has passed
      // too.
      if (options.stop.stop_requested()) {
        result.stopped = true;
      } else if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
      }
      if (result.stopped || result.timed_out) {
        KillTree(started);
        killed = true;
      }
    }

    std::vector<HANDLE> handles;
    if (!exited) handles.push_back(started.process.get());
    // Left out after this loop's kill: the event stays signalled once set, and the wait would
    // return at once on each pass until the exit is seen.
    if (!killed && stop_event.valid()) handles.push_back(stop_event.get());
    if (out_reader.open()) handles.push_back(out_reader.event());
    if (err_reader != nullptr && err_reader->open()) handles.push_back(err_reader->event());
    if (writer != nullptr && writer->open()) handles.push_back(writer->event());
    DWORD wait = INFINITE;
    if (exited) {
      wait = MillisecondsUntil(drain_until);
    } else if (!killed && deadline) {
      wait = MillisecondsUntil(*deadline);
    }
    // The list is not empty: the process is in it until its exit is seen, and after that the loop
    // continues only with a reader open.
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);

    // The wait names just one ready handle, so each stream is tested by itself and a busy one
    // cannot hold up the others.
    if (out_reader.open() && Signalled(out_reader.event())) out_reader.Complete();
    if (err_reader != nullptr && err_reader->open() && Signalled(err_reader->event())) err_reader->Complete();
    if (writer != nullptr && writer->open() && Signalled(writer->event())) writer->Complete();
  }
  out_reader.Close();
  if (err_reader != nullptr) err_reader->Close();
  if (writer != nullptr) writer->Close();

  // The loop ends only after the exit was seen, so the code read below is the final one.
  WaitForSingleObject(started.process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(started.process.get(), &code);
  result.exit_code = static_cast<int>(code);
}

// Destroying this object closes the handles but leaves the program running, because the job has no
// kill-on-close limit.
class WindowsChild final : public ChildProcess {
 public:
  explicit WindowsChild(StartedProcess started) : started_(std::move(started)) {}

  int Pid() const override { return static_cast<int>(started_.pid); }

  int Wait() override {
    WaitForSingleObject(started_.process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started_.process.get(), &code);
    return static_cast<int>(code);
  }

  void Kill() override {
    MutexLock lock(mutex_);
    KillTree(started_);
  }

  // The process handle is signalled at exit, so a timed-out zero wait means it is still running.
  bool Running() override { return WaitForSingleObject(started_.process.get(), 0) == WAIT_TIMEOUT; }

 private:
  StartedProcess started_;
  Mutex mutex_;  // one Kill at a time
};

}  // namespace

// A name with a separator or colon is tried just where it points. A bare name is tried in the PATH
// folders in order, and the first match wins.
Result<std::filesystem::path> FindProgram(std::string_view name) {
  if (name.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el nombre del programa");
  const std::wstring file = Widen(name);
  const auto extensions = ExecutableExtensions();
  if (file.find_first_of(L":\\/") != std::wstring::npos) {
    if (auto found = FindExecutable(file, extensions)) return *found;
    return Fail(ErrorKind::kNotFound, "no se encontró el programa " + std::string(name));
  }
  const auto path = EnvironmentValue(L"PATH");
  for (const auto& dir : SplitList(path ? *path : L"")) {
    // Only absolute folders: a relative entry would let the current folder decide
    // which program runs.
    if (!std::filesystem::path(dir).is_absolute()) continue;
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += file;
    if (auto found = FindExecutable(candidate, extensions)) return *found;
  }
  return Fail(ErrorKind::kNotFound, "no se encontró el programa " + std::string(name) + " en PATH");
}

// Blocks until the program has ended. Errors concern the start alone; a timeout, a stop or a
// non-zero exit code is reported in the result.
Result<ProcessResult> RunProcess(const ProcessOptions& options) {
  if (options.program.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el programa que iniciar");
  const auto program = AbsoluteProgram(options.program);

  UniqueHandle child_in;
  std::optional<PipePair> in_pipe;
  // Present but empty data still gets a pipe, which is closed at once; absent data gets NUL.
  if (options.stdin_data) {
    auto made = MakePipe(true);
    if (!made) return std::unexpected(StartError("CreateNamedPipeW", program, made.error()));
    in_pipe = std::move(*made);
  } else {
    auto nul = OpenNul(GENERIC_READ);
    if (!nul) return std::unexpected(StartError("CreateFileW", program, nul.error()));
    child_in = std::move(*nul);
  }
  auto out_pipe = MakePipe(false);
  if (!out_pipe) return std::unexpected(StartError("CreateNamedPipeW", program, out_pipe.error()));
  std::optional<PipePair> err_pipe;
  if (!options.merge_stderr) {
    auto made = MakePipe(false);
    if (!made) return std::unexpected(StartError("CreateNamedPipeW", program, made.error()));
    err_pipe = std::move(*made);
  }

  // With merge_stderr both outputs share one pipe end, so their text arrives in the order written
  // and stderr_data stays empty.
  auto started = Start(program, options.args, options.working_directory,
                       EnvironmentBlock(options.clear_environment, options.environment),
                       in_pipe ? in_pipe->childs.get() : child_in.get(), out_pipe->childs.get(),
                       err_pipe ? err_pipe->childs.get() : out_pipe->childs.get());
  if (!started) return std::unexpected(started.error());

  // Only the child keeps its ends: our copies would hold the pipes open.
  child_in.Reset();
  out_pipe->childs.Reset();
  if (err_pipe) err_pipe->childs.Reset();
  std::optional<PipeWriter> writer;
  if (in_pipe) {
    in_pipe->childs.Reset();
    writer.emplace(std::move(in_pipe->ours), *options.stdin_data);
  }
  // Declared before the readers, which hold pointers to its strings, so it outlives them.
  ProcessResult result;
  PipeReader out_reader(std::move(out_pipe->ours), &result.stdout_data, options.max_output_bytes);
  std::optional<PipeReader> err_reader;
  // The limit applies to each stream, so both together may hold twice max_output_bytes.
  if (err_pipe) err_reader.emplace(std::move(err_pipe->ours), &result.stderr_data, options.max_output_bytes);
  Supervise(*started, options, writer ? &*writer : nullptr, out_reader, err_reader ? &*err_reader : nullptr, result);
  out_reader.Close();
  if (err_reader) err_reader->Close();
  return result;
}

// Returns once the program is running, without waiting for it. Standard output and error share one
// handle: our own standard error if asked for, which takes precedence over output_file, else the
// file, or NUL when none is named.
Result<std::unique_ptr<ChildProcess>> StartBackground(const BackgroundOptions& options) {
  if (options.program.empty()) return Fail(ErrorKind::kInvalidArgument, "falta el programa que iniciar");
  const auto program = AbsoluteProgram(options.program);
  auto input = OpenNul(GENERIC_READ);
  if (!input) return std::unexpected(StartError("CreateFileW", program, input.error()));
  UniqueHandle output;
  if (options.output_to_stderr) {
    auto own = InheritableStandardError();
    if (!own) return std::unexpected(StartError("CreateFileW", program, own.error()));
    output = std::move(*own);
  } else if (options.output_file.empty()) {
    auto nul = OpenNul(GENERIC_WRITE);
    if (!nul) return std::unexpected(StartError("CreateFileW", program, nul.error()));
    output = std::move(*nul);
  } else {
    SECURITY_ATTRIBUTES inherit = Inheritable();
    // Append access without general write access sends the child's writes to the end of the file,
    // so earlier contents are kept. The sharing flags let others read, write, rename or delete it
    // meanwhile.
    output = UniqueHandle(CreateFileW(options.output_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) {
      const DWORD error = GetLastError();
      return std::unexpected(WindowsError("CreateFileW", options.output_file, error,
                                          "no se pudo abrir " + PathText(options.output_file) + ": " +
                                              WindowsErrorText(error, ErrorWording::kSpanish)));
    }
  }
  // The environment is inherited here, with the given pairs set on top. Our input and output
  // handles close on return; the child has its own.
  auto started = Start(program, options.args, options.working_directory, EnvironmentBlock(false, options.environment),
                       input->get(), output.get(), output.get());
  if (!started) return std::unexpected(started.error());
  return std::unique_ptr<ChildProcess>(std::make_unique<WindowsChild>(std::move(*started)));
}

// Exposes the quoting that Start uses, including its refusal of certain batch file arguments.
Result<std::wstring> WindowsCommandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return CommandLine(program, args);
}

// Looks in the Windows system directory and not in PATH. The .exe is added here, so the name is
// given without it: cmd finds cmd.exe.
Result<std::filesystem::path> FindSystemProgram(std::string_view name) {
  std::vector<wchar_t> folder(MAX_PATH);
  UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  // When the buffer is too small the call returns the size needed, null included; on success it
  // returns the length without the null, which is below the buffer size.
  if (length >= folder.size()) {
    folder.resize(length + 1);
    length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (length == 0 || length >= folder.size()) {
    return std::unexpected(SystemError("GetSystemDirectoryW", {}, static_cast<int>(GetLastError())));
  }
  std::filesystem::path program = std::filesystem::path(std::wstring(folder.data(), length)) / (Widen(name) + L".exe");
  if (!IsFile(program)) return Fail(ErrorKind::kNotFound, "no se encontró el programa " + std::string(name));
  return program;
}

}  // namespace nexadel::platform
