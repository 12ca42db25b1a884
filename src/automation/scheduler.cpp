#include "automation/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#include "automation/cron.h"
#include "common/files.h"
#include "common/log.h"
#include "executor/script_executor.h"
#include "platform/file_io.h"

namespace nexadel::automation {
namespace fs = std::filesystem;

namespace {

// How often one pass re-reads a record that changed under it before leaving the
// job to the next pass.
constexpr int kRewriteAttempts = 3;

bool IsAutomationName(std::string_view name) {
  if (name.empty() || name.size() > 41 || name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A member that is absent or null reads as empty; any other type fails.
bool ReadText(const Json& record, const char* key, std::string& out) {
  const auto member = record.find(key);
  if (member == record.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsJobFileName(std::string_view name) { return EndsWith(name, ".json") && !EndsWith(name, ".runs.json"); }

// The files of the folder that may hold job records, with their UTF-8 names.
std::vector<std::pair<std::string, fs::path>> JobFiles(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> named;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return {};
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = PathText(it->path().filename());
    if (!IsJobFileName(name)) continue;
    // Folders are no records, and a pipe would hold the pass until someone writes to it.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    named.emplace_back(std::move(name), it->path());
  }
  if (ec) return {};
  return named;
}

fs::path PathOf(const fs::path& folder, std::string_view utf8_name) { return folder / PathFromText(utf8_name); }

// Write times are the file system's, on the system's real clock, whatever clock
// drives the ticks.
std::int64_t SettleLimit() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() - RecordCache::kSettleTime).time_since_epoch())
      .count();
}

// False only for a record that cannot have the status "active": the word appears
// nowhere, and no \u escape could spell it. Spares most paused records the decoding.
bool MayBeActive(std::string_view bytes) {
  return bytes.find("active") != std::string_view::npos || bytes.find("\\u") != std::string_view::npos;
}

bool IsDue(const JobFile& job, const std::string& minute, const platform::LocalTime& local) {
  return job.Status == "active" && job.LastRunAt != minute && Matches(job.Cron, local);
}

fs::path ScratchPath(const fs::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return PathOf(target.parent_path(), "." + PathText(target.filename()) + ".tmp" + std::to_string(random()));
}

}  // namespace

// Without a lock shared with the scripts, a change between the last comparison
// and the rename can still be lost; the window is that of one rename.
Rewrite ReplaceIfUnchanged(const fs::path& path, std::string_view read_bytes, std::string_view bytes) {
  const fs::path scratch = ScratchPath(path);
  if (!WriteWholeFile(scratch, bytes, fs::perms(0644))) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return Rewrite::kFailed;
  }
  const auto current = platform::ReadFileDirect(path);
  std::error_code ec;
  if (!current || *current != read_bytes) {
    fs::remove(scratch, ec);
    return Rewrite::kChanged;
  }
  fs::rename(scratch, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return Rewrite::kFailed;
  }
  return Rewrite::kDone;
}

namespace {

// The due test and the rewrite of one record. The job to run, or nothing.
std::optional<JobFile> ClaimIfDue(const fs::path& path, const std::string& minute, const platform::LocalTime& local) {
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    const auto bytes = platform::ReadFileDirect(path);
    if (!bytes || !MayBeActive(*bytes)) return std::nullopt;
    auto job = DecodeJob(*bytes);
    if (!job || !IsDue(*job, minute, local)) return std::nullopt;
    job->LastRunAt = minute;
    // A failed write still runs the job: the next pass of the minute runs it again.
    if (ReplaceIfUnchanged(path, *bytes, EncodeJob(*job)) != Rewrite::kChanged) return job;
  }
  return std::nullopt;
}

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

struct RunOutcome {
  std::string error;  // empty on success
  std::string output;
};

RunOutcome RunScript(const fs::path& folder, const JobFile& job, const RunSettings& settings, std::stop_token stop) {
  auto interpreter = executor::FindInterpreter("python3");
  if (!interpreter) return {interpreter.error().message, ""};
  platform::ProcessOptions options;
  options.program = *interpreter;
  options.args = {PathText(PathOf(folder, job.Name + ".py"))};
  options.stdin_data = Dump(job.Arguments);
  options.merge_stderr = true;
  options.timeout = settings.time_limit;
  // One byte more than is kept tells whether more came.
  options.max_output_bytes = settings.max_output_bytes + 1;
  options.stop = std::move(stop);
  auto run = settings.launcher->Run(options);
  if (!run) return {run.error().message, ""};
  std::string output = CutOutput(std::move(run->stdout_data), settings.max_output_bytes);
  if (run->timed_out) return {"tiempo agotado tras " + LimitText(settings.time_limit), std::move(output)};
  if (run->stopped) return {"detenida: el programa se cierra", std::move(output)};
  if (!run->success()) return {run->status_text(), std::move(output)};
  return {"", std::move(output)};
}

// Cuts the log after its last line feed when something follows it: the part of
// a record whose write a kill interrupted (a write to a file may end between
// pages when the process is killed).
void DropTornTail(const fs::path& log) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size == 0) return;
  std::ifstream in(log, std::ios::binary);
  char buffer[4096];
  for (std::uintmax_t end = size; end > 0;) {
    const std::uintmax_t start = end > sizeof buffer ? end - sizeof buffer : 0;
    in.seekg(static_cast<std::streamoff>(start));
    if (!in.read(buffer, static_cast<std::streamsize>(end - start))) return;
    const std::string_view chunk(buffer, static_cast<std::size_t>(end - start));
    if (end == size && chunk.back() == '\n') return;
    if (const auto newline = chunk.rfind('\n'); newline != std::string_view::npos) {
      fs::resize_file(log, start + newline + 1, ec);
      return;
    }
    end = start;
  }
  fs::resize_file(log, 0, ec);
}

}  // namespace

Result<void> AppendRunLog(const fs::path& log, std::string_view line) {
  DropTornTail(log);
  return platform::AppendInOneWrite(log, line);
}

namespace {

void AppendRunRecord(const fs::path& folder, const std::string& name, const RunOutcome& outcome,
                     const std::string& started_at) {
  OrderedJson record;
  record["error"] = outcome.error;
  record["exitCode"] = outcome.error.empty() ? 0 : 1;
  record["ok"] = outcome.error.empty();
  record["output"] = outcome.output;
  record["startedAt"] = started_at;
  // A run log that cannot be written loses the record; there is nobody to tell.
  (void)AppendRunLog(PathOf(folder, name + ".runs.jsonl"), Dump(record) + "\n");
}

void RecordRun(const fs::path& folder, const JobFile& job, Clock::WallTime tick, const RunOutcome& outcome) {
  if (!outcome.error.empty()) LogLine("automatizacion " + job.Name + ": " + outcome.error);
  AppendRunRecord(folder, job.Name, outcome, StartedAtText(platform::ToLocalTime(tick)));
}

void WatchLoop(const fs::path& data_dir, const WatchOptions& options, std::stop_token stop) {
  RunTasks runs(options.run);
  RecordCache cache;
  Ticker ticker(*options.clock, options.interval);
  while (ticker.Wait(stop)) RunDue(data_dir, options.clock->WallNow(), runs, cache);
}

}  // namespace

std::optional<JobFile> DecodeJob(std::string_view bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  JobFile job;
  if (!ReadText(*parsed, "name", job.Name) || !ReadText(*parsed, "cron", job.Cron) ||
      !ReadText(*parsed, "status", job.Status) || !ReadText(*parsed, "lastRunAt", job.LastRunAt)) {
    return std::nullopt;
  }
  if (const auto arguments = parsed->find("arguments"); arguments != parsed->end()) {
    if (!arguments->is_null() && !arguments->is_object()) return std::nullopt;
    job.Arguments = std::move(*arguments);
  }
  if (!IsAutomationName(job.Name)) return std::nullopt;
  return job;
}

std::string EncodeJob(const JobFile& job) {
  OrderedJson record;
  record["name"] = job.Name;
  record["cron"] = job.Cron;
  record["status"] = job.Status;
  record["arguments"] = OrderedJson(job.Arguments);  // Json keeps its keys sorted
  record["lastRunAt"] = job.LastRunAt;
  return Dump(record, DumpOptions{.indent = 2}) + "\n";
}

std::string MinuteText(const platform::LocalTime& local) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", local.year, local.month, local.day, local.hour,
                local.minute);
  return text;
}

std::string StartedAtText(const platform::LocalTime& local) {
  std::string text = MinuteText(local) + ":" + TwoDigits(local.second);
  if (local.utc_offset_seconds == 0) return text + "Z";
  const int offset_minutes = std::abs(local.utc_offset_seconds) / 60;
  text += local.utc_offset_seconds < 0 ? "-" : "+";
  return text + TwoDigits(offset_minutes / 60) + ":" + TwoDigits(offset_minutes % 60);
}

std::string CutOutput(std::string captured, std::size_t limit) {
  if (captured.size() <= limit) return captured;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(captured[at]); };
  // The first byte of the last character that begins before the limit.
  std::size_t start = limit;
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((byte(start) & 0xC0) != 0x80) break;
  }
  const unsigned first = byte(start);
  std::size_t length = 1;  // also for a byte that begins no character at all
  if (first >= 0xC2 && first <= 0xDF) length = 2;
  if (first >= 0xE0 && first <= 0xEF) length = 3;
  if (first >= 0xF0 && first <= 0xF4) length = 4;
  captured.resize(start + length > limit ? start : limit);
  captured += kOutputCutMark;
  return captured;
}

void ExecuteJob(const fs::path& folder, const JobFile& job, Clock::WallTime tick, const RunSettings& settings,
                std::stop_token stop) {
  RecordRun(folder, job, tick, RunScript(folder, job, settings, std::move(stop)));
}

RunTasks::RunTasks(RunSettings settings) : settings_(settings) {}

RunTasks::~RunTasks() { StopAndWait(); }

void RunTasks::Start(fs::path folder, JobFile job, Clock::WallTime tick) {
  MutexLock lock(mutex_);
  JoinFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, done, folder, job, tick, stop = stop_.get_token()] {
      ExecuteJob(folder, job, tick, settings_, stop);
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    RecordRun(folder, job, tick, RunOutcome{"no se pudo iniciar la ejecución: " + std::string(error.what()), ""});
  }
}

void RunTasks::Wait() {
  std::vector<Task> tasks;
  {
    MutexLock lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.join();
}

void RunTasks::StopAndWait() {
  stop_.request_stop();
  Wait();
}

void RunTasks::JoinFinishedLocked() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
}

void RunDue(const fs::path& data_dir, Clock::WallTime tick, RunTasks& runs) {
  RecordCache cache;
  RunDue(data_dir, tick, runs, cache);
}

RecordCache::Entry RecordCache::Read(const fs::path& path, const platform::FileStamp& stamp,
                                     std::int64_t settle_limit) const {
  Entry entry{.stamp = stamp, .settled = stamp.modified_ns < settle_limit, .job = std::nullopt};
  const auto bytes = platform::ReadFileDirect(path);
  // A record that could not be read is read again on the next pass.
  if (!bytes) entry.settled = false;
  if (bytes && MayBeActive(*bytes)) entry.job = DecodeJob(*bytes);
  if (entry.job && entry.job->Status != "active") entry.job.reset();
  return entry;
}

void RecordCache::RefreshAll(const fs::path& folder, bool watched) {
  const std::int64_t settle_limit = SettleLimit();
  std::map<std::string, Entry> fresh;
  for (auto& [name, path] : JobFiles(folder)) {
    const auto stamp = platform::StampOf(path);
    if (!stamp) continue;
    const auto known = entries_.find(name);
    if (known != entries_.end() && known->second.stamp == *stamp && known->second.settled) {
      fresh.emplace(std::move(name), std::move(known->second));
    } else {
      fresh.emplace(std::move(name), Read(path, *stamp, settle_limit));
    }
  }
  entries_ = std::move(fresh);
  complete_ = watched;
}

void RecordCache::RefreshNamed(const fs::path& folder, std::vector<std::string> names) {
  const std::int64_t settle_limit = SettleLimit();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    if (!IsJobFileName(name)) continue;
    const fs::path path = PathOf(folder, name);
    if (const auto stamp = platform::StampOf(path)) {
      entries_.insert_or_assign(name, Read(path, *stamp, settle_limit));
    } else {
      entries_.erase(name);
    }
  }
  // Records that could not be read, although nothing says that they changed.
  for (auto& [name, entry] : entries_) {
    if (entry.settled || entry.stamp.modified_ns >= settle_limit) continue;
    const fs::path path = PathOf(folder, name);
    if (const auto stamp = platform::StampOf(path)) entry = Read(path, *stamp, settle_limit);
  }
}

void RecordCache::Refresh(const fs::path& folder) {
  if (!watch_) {
    watch_ = platform::FolderWatch::Open(folder);
    complete_ = false;
  }
  if (!watch_) return RefreshAll(folder, false);
  platform::FolderChanges changes = watch_->Take();
  if (changes.lost) watch_.reset();
  if (changes.everything || !complete_) return RefreshAll(folder, watch_ != nullptr);
  RefreshNamed(folder, std::move(changes.names));
}

void RunDue(const fs::path& data_dir, Clock::WallTime tick, RunTasks& runs, RecordCache& cache) {
  const fs::path folder = data_dir / "automations";
  const platform::LocalTime local = platform::ToLocalTime(tick);
  const std::string minute = MinuteText(local);
  cache.Refresh(folder);
  for (const auto& [name, entry] : cache.entries_) {
    if (!entry.job || !IsDue(*entry.job, minute, local)) continue;
    // The claim reads the record again: it may have changed since it was cached.
    if (auto claimed = ClaimIfDue(PathOf(folder, name), minute, local)) runs.Start(folder, std::move(*claimed), tick);
  }
}

void Watcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Watcher Watch(fs::path data_dir, WatchOptions options) {
  Watcher watcher;
  watcher.thread_ = std::jthread([data_dir = std::move(data_dir), options](std::stop_token stop) {
    WatchLoop(data_dir, options, std::move(stop));
  });
  return watcher;
}

}  // namespace nexadel::automation
