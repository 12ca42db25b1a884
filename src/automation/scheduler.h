#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <map>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/mutex.h"
#include "platform/file_io.h"
#include "platform/folder_watch.h"
#include "platform/local_time.h"
#include "platform/process_launcher.h"

namespace nexadel::automation {

// How often the automations folder is examined.
inline constexpr Clock::Duration kTickInterval = std::chrono::seconds(20);
// How long one run may take before its process tree is killed.
inline constexpr std::chrono::milliseconds kRunTimeLimit = std::chrono::seconds(60);
// Bytes of a run's output kept in its run record; the rest is read and dropped.
inline constexpr std::size_t kMaxRunOutputBytes = 1'000'000;
// Follows the kept output when more came.
inline constexpr std::string_view kOutputCutMark = "\n[salida recortada]";

// The job record "<file>.json" in the automations folder.
struct JobFile {
  std::string Name;       // names the script "<Name>.py" and the run log "<Name>.runs.jsonl"
  std::string Cron;       // five-field expression (see Matches)
  std::string Status;     // only "active" runs
  Json Arguments;         // an object, or null; handed to the script on standard input
  std::string LastRunAt;  // the local minute of the latest start ("2026-03-05T07:30"), or empty
};

// The record in a job file: a JSON object whose known members, when present and
// not null, are texts ("arguments" an object); other members are ignored. The
// name must be one the save script accepts (a lower-case letter, then up to 40
// lower-case letters, digits or underscores), since it names files beside the
// record. Nothing when the bytes are not such a record.
std::optional<JobFile> DecodeJob(std::string_view bytes);

// The form the scheduler writes: exactly the five members in declared order,
// indented by two spaces, a line feed at the end; the keys of "arguments" in
// ascending order, a missing "arguments" as null.
std::string EncodeJob(const JobFile& job);

// The local minute as "lastRunAt" holds it: 2026-03-05T07:30.
std::string MinuteText(const platform::LocalTime& local);

// The local time as RFC 3339 with whole seconds and the zone's offset:
// 2026-03-05T07:30:12-06:00, or a final Z when the offset is zero.
std::string StartedAtText(const platform::LocalTime& local);

// The output kept for a run record from what was captured: at most `limit` bytes,
// cut after the last whole UTF-8 character, then kOutputCutMark when the capture
// held more than `limit` bytes.
std::string CutOutput(std::string captured, std::size_t limit);

enum class Rewrite {
  kDone,     // the new form replaced the record
  kFailed,   // it could not be written; the record is as it was
  kChanged,  // the record no longer holds what was read: nothing was written
};

// Replaces the job record at `path` with `bytes` through a scratch file (mode
// 0644) renamed over it, unless the record no longer holds `read_bytes`, what the
// due test read: a pause that the status script wrote meanwhile is not undone.
Rewrite ReplaceIfUnchanged(const std::filesystem::path& path, std::string_view read_bytes, std::string_view bytes);

// Appends one line (a run record and its "\n") to a run log in one write. A
// record that a killed process left cut short at the end is dropped first, so
// that it cannot run into the new one: the log holds whole records only, but for
// the one being written when a process was killed.
Result<void> AppendRunLog(const std::filesystem::path& log, std::string_view line);

struct RunSettings {
  platform::ProcessLauncher* launcher = &platform::SystemLauncher();
  std::chrono::milliseconds time_limit = kRunTimeLimit;
  std::size_t max_output_bytes = kMaxRunOutputBytes;
};

// Runs one job: "python3" (or "python") from the search path with the script's
// full path, the arguments as JSON on standard input, both output streams
// captured together, the time limit enforced on the whole process tree. Appends
// the run record to "<Name>.runs.jsonl" in `folder` and logs a failed run.
// `stop` ends the run early, as a failure.
void ExecuteJob(const std::filesystem::path& folder, const JobFile& job, Clock::WallTime tick,
                const RunSettings& settings, std::stop_token stop = {});

// The runs started by the passes, each on a thread of its own. Destroying the
// object ends the runs still going (their records say so) and waits for them.
class RunTasks {
 public:
  explicit RunTasks(RunSettings settings = {});
  ~RunTasks();
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;

  // Starts ExecuteJob for the job and returns at once.
  void Start(std::filesystem::path folder, JobFile job, Clock::WallTime tick);
  // Waits for every run started so far to end.
  void Wait();
  // Ends the runs still going, then waits for them.
  void StopAndWait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinishedLocked() REQUIRES(mutex_);

  const RunSettings settings_;
  std::stop_source stop_;
  Mutex mutex_;
  std::vector<Task> tasks_ GUARDED_BY(mutex_);
};

// What the passes have read of the job records, kept from one pass to the next
// so that a pass over a large folder of paused or not-yet-due jobs reads almost
// nothing. While a watch on the folder works, a pass looks again only at the
// records the watch names as changed; without one (no folder yet, or a system
// that cannot watch) it lists the folder and reads again each record whose stamp
// (last write, size, file) differs. Used by one pass at a time.
class RecordCache {
 public:
  // Without a watch, a record written this recently is read again on every pass:
  // a file system keeps write times coarsely, and two writes of the same size
  // within one step of its clock would leave the same stamp.
  static constexpr std::chrono::seconds kSettleTime{2};

 private:
  friend void RunDue(const std::filesystem::path&, Clock::WallTime, RunTasks&, RecordCache&);
  struct Entry {
    platform::FileStamp stamp;
    bool settled = false;        // written before the settle time
    std::optional<JobFile> job;  // only an active, well-formed record
  };
  void Refresh(const std::filesystem::path& folder);
  void RefreshAll(const std::filesystem::path& folder, bool watched);
  void RefreshNamed(const std::filesystem::path& folder, std::vector<std::string> names);
  Entry Read(const std::filesystem::path& path, const platform::FileStamp& stamp, std::int64_t settle_limit) const;

  std::map<std::string, Entry> entries_;  // by file name, in name order
  std::unique_ptr<platform::FolderWatch> watch_;
  bool complete_ = false;  // entries_ holds every record the watch has seen
};

// One pass over the folder "automations" of `data_dir` at the tick `tick`: every
// active job whose expression matches the tick's local minute, and that has not
// started in that minute yet, gets that minute recorded in its job file and a run
// started on `runs`. A folder that cannot be listed and records that cannot be read
// are skipped silently. The second form keeps what it read in `cache` for the
// passes after it.
void RunDue(const std::filesystem::path& data_dir, Clock::WallTime tick, RunTasks& runs);
void RunDue(const std::filesystem::path& data_dir, Clock::WallTime tick, RunTasks& runs, RecordCache& cache);

struct WatchOptions {
  Clock* clock = &RealClock();  // must outlive the watcher
  Clock::Duration interval = kTickInterval;
  RunSettings run;
};

// The scheduler running in the background. Destroying it (or Stop) ends the
// ticks, ends the runs still going and waits for both.
class Watcher {
 public:
  Watcher() = default;
  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept = default;
  ~Watcher() = default;  // the thread is asked to stop and joined

  void Stop();

 private:
  friend Watcher Watch(std::filesystem::path data_dir, WatchOptions options);
  std::jthread thread_;
};

// Starts the scheduler on a thread of its own and returns at once. Its first pass
// comes one interval after the start; passes never overlap, a tick that comes
// during a pass waits, and further ones meanwhile are dropped.
[[nodiscard]] Watcher Watch(std::filesystem::path data_dir, WatchOptions options = {});

}  // namespace nexadel::automation
