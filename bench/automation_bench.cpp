// Two costs of the automation scheduler:
//  1. one pass over 10,000 job records of which 100 are due (goal: under 50 ms),
//     with runs that end at once, so that only the pass itself is timed;
//  2. the idle cost: the process CPU time of the watcher, on the real clock with
//     its 20-second tick, over a span (default 600 s) with 100 paused jobs
//     (goal: under 0.5 s over 10 minutes).
// Usage: automation_bench [passes (20)] [idle seconds (600; 0 skips)]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/scheduler.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace nexadel;

namespace {

constexpr int kRecords = 10000;
constexpr int kDue = 100;
constexpr int kPaused = 100;

// Runs that end at once, as a script that printed nothing and exited well.
class InstantLauncher final : public platform::ProcessLauncher {
 public:
  Result<platform::ProcessResult> Run(const platform::ProcessOptions&) override {
    platform::ProcessResult result;
    result.exit_code = 0;
    return result;
  }
  Result<std::unique_ptr<platform::ChildProcess>> Start(const platform::BackgroundOptions&) override {
    return Fail(ErrorKind::kInternal, "not used");
  }
};

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A record as the save script writes it, with arguments of a typical size.
std::string Record(const std::string& name, const std::string& cron, const std::string& status) {
  return "{\n  \"name\": \"" + name + "\",\n  \"cron\": \"" + cron + "\",\n  \"status\": \"" + status +
         "\",\n  \"arguments\": {\n    \"carpeta\": \"/home/usuario/Documentos/respaldos\",\n    \"dias\": 7\n  },\n"
         "  \"lastRunAt\": \"2026-03-04T07:30\"\n}\n";
}

// Job records and their scripts; every 100th is due in every minute, the rest
// are active jobs of another hour, paused jobs and a few run logs.
void FillFolder(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < kRecords; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "job_%05d", i);
    std::string cron = "15,45 3 * * 1-5";
    std::string status = i % 3 == 0 ? "paused" : "active";
    if (i % (kRecords / kDue) == 0) {
      cron = "* * * * *";
      status = "active";
    }
    const fs::path record = folder / (std::string(name) + ".json");
    WriteFile(record, Record(name, cron, status));
    // Records saved long ago, as in a folder that has grown over months.
    fs::last_write_time(record, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    WriteFile(folder / (std::string(name) + ".py"), "print('hola')\n");
    if (i % 10 == 0) WriteFile(folder / (std::string(name) + ".runs.jsonl"), "{}\n");
  }
}

double ThreadCpuMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BenchPasses(const fs::path& data, int passes) {
  FillFolder(data / "automations");
  InstantLauncher launcher;
  automation::RunTasks runs(automation::RunSettings{.launcher = &launcher});
  automation::RecordCache cache;  // as the watcher keeps it from one pass to the next
  // Each pass a minute later than the one before, so that the 100 jobs are due again.
  Clock::WallTime tick = sys_days{year{2026} / 3 / 5} + hours(9);
  std::vector<double> millis;
  std::vector<double> cpu_millis;
  for (int pass = 0; pass <= passes; ++pass) {
    tick += minutes(1);
    const auto start = steady_clock::now();
    const double cpu_start = ThreadCpuMillis();
    automation::RunDue(data, tick, runs, cache);
    const auto elapsed = duration<double, std::milli>(steady_clock::now() - start).count();
    const double cpu = ThreadCpuMillis() - cpu_start;
    runs.Wait();
    if (pass > 0) {  // the first pass warms the file cache
      millis.push_back(elapsed);
      cpu_millis.push_back(cpu);
    }
  }
  std::size_t logged = 0;
  for (const auto& entry : fs::directory_iterator(data / "automations")) {
    if (entry.path().string().ends_with(".runs.jsonl")) ++logged;
  }
  std::printf(
      "pass over %d records, %d due: median %.2f ms, p90 %.2f ms, max %.2f ms; CPU of the pass's thread: "
      "median %.2f ms (%d passes; %zu run logs)\n",
      kRecords, kDue, Percentile(millis, 0.5), Percentile(millis, 0.9), Percentile(millis, 1.0),
      Percentile(cpu_millis, 0.5), passes, logged);
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BenchIdle(const fs::path& data, int seconds_idle) {
  const fs::path folder = data / "automations";
  fs::create_directories(folder);
  for (int i = 0; i < kPaused; ++i) {
    const std::string name = "pausada_" + std::to_string(i);
    WriteFile(folder / (name + ".json"), Record(name, "* * * * *", "paused"));
    WriteFile(folder / (name + ".py"), "print('hola')\n");
  }
  const double before = ProcessCpuSeconds();
  const auto start = steady_clock::now();
  {
    automation::Watcher watcher = automation::Watch(data);
    std::this_thread::sleep_for(seconds(seconds_idle));
  }
  const double cpu = ProcessCpuSeconds() - before;
  const double wall = duration<double>(steady_clock::now() - start).count();
  std::printf("idle watcher, %d paused jobs: %.3f s CPU over %.0f s (%.3f s per 10 minutes)\n", kPaused, cpu, wall,
              cpu * 600.0 / wall);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  const fs::path root = fs::temp_directory_path() / ("nexadel-automation-bench-" + std::to_string(::getpid()));
  if (passes > 0) BenchPasses(root / "passes", passes);
  if (idle_seconds > 0) BenchIdle(root / "idle", idle_seconds);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
