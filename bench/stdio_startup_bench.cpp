// Cold start and warm round trips of the program over stdio, against a trivial C
// program that answers one fixed line (the floor).
//
//   stdio_startup_bench <nexadel> <trivial_stdio_server> [runs]
//
// Cold start: spawn to the initialize reply, and to the tools/list reply, with a
// fresh data folder and with an existing one. Warm: ping and tools/list round
// trips over the same pipe. Peak memory: the child's maximum resident set.
#include <cstdio>

#include "stdio_child.h"

namespace {
using namespace bench;
using Clock = std::chrono::steady_clock;

// Each message is kept on one line, because Send ends it with a newline and the child reads its
// input line by line.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
const std::string kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";

// Times in milliseconds, one entry per run. Both are measured from the same start, so to_list
// includes the time in to_initialize.
struct ColdResult {
  std::vector<double> to_initialize, to_list;
  long max_rss_kib = 0;
};

// Spawns one child per run and times it from before the fork, so process creation counts. The
// process id in the folder name keeps simultaneous benchmark processes apart.
ColdResult Cold(const std::string& program, int runs, bool fresh) {
  ColdResult result;
  const fs::path base = fs::temp_directory_path() / ("nexadel-bench-" + std::to_string(getpid()));
  const fs::path existing = base / "existing";
  // This untimed run lets the program fill the folder first; otherwise the first timed run would
  // be a fresh start.
  if (!fresh) {  // prepare the existing folder once
    Child warmup = Spawn(program, existing);
    Send(warmup, kInitialize);
    ReadLine(warmup);
    Finish(warmup);
  }
  for (int i = 0; i < runs; ++i) {
    const fs::path data = fresh ? base / ("fresh-" + std::to_string(i)) : existing;
    const auto start = Clock::now();
    Child child = Spawn(program, data);
    Send(child, kInitialize);
    ReadLine(child);
    result.to_initialize.push_back(Ms(Clock::now() - start));
    Send(child, kInitialized);
    Send(child, kList);
    ReadLine(child);
    result.to_list.push_back(Ms(Clock::now() - start));
    // Finish waits for the child to exit, so runs never overlap. The highest peak of all the runs
    // is kept, not an average.
    result.max_rss_kib = std::max(result.max_rss_kib, Finish(child));
  }
  fs::remove_all(base);
  return result;
}

// Uses one child for all the rounds and initializes it before the clock starts, so the times leave
// out start-up.
std::vector<double> Warm(const std::string& program, const std::string& request, int rounds) {
  const fs::path data = fs::temp_directory_path() / ("nexadel-bench-warm-" + std::to_string(getpid()));
  Child child = Spawn(program, data);
  Send(child, kInitialize);
  ReadLine(child);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    Send(child, request);
    ReadLine(child);
    times.push_back(Ms(Clock::now() - start));
  }
  Finish(child);
  fs::remove_all(data);
  return times;
}

// Both vectors must be non-empty, because Percentile indexes into them. With 50 samples the median
// is sorted entry 25 and p99 is entry 49, the slowest. Medians of 6 ms and 3 ms give a ratio of
// 2.00x.
void Report(const char* what, const std::vector<double>& program, const std::vector<double>& floor) {
  const double p = Percentile(program, 0.5), f = Percentile(floor, 0.5);
  std::printf("%-34s nexadel median %8.3f ms p99 %8.3f ms | floor median %8.3f ms | ratio %.2fx\n", what, p,
              Percentile(program, 0.99), f, p / f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: %s <nexadel> <trivial_stdio_server> [runs]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1], floor = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 50;
  const ColdResult fresh = Cold(program, runs, true);
  const ColdResult existing = Cold(program, runs, false);
  // One floor series serves as the baseline for both the fresh and the existing reports.
  const ColdResult floor_cold = Cold(floor, runs, true);
  Report("cold start to initialize (fresh)", fresh.to_initialize, floor_cold.to_initialize);
  Report("cold start to tools/list (fresh)", fresh.to_list, floor_cold.to_list);
  Report("cold start to initialize (existing)", existing.to_initialize, floor_cold.to_initialize);
  Report("cold start to tools/list (existing)", existing.to_list, floor_cold.to_list);
  // The two Warm calls may run in either order but never at once, so they can share a folder name;
  // each removes the folder before returning.
  Report("warm ping round trip", Warm(program, kPing, 1000), Warm(floor, kPing, 1000));
  Report("warm tools/list round trip", Warm(program, kList, 1000), Warm(floor, kList, 1000));
  // The peaks are in KiB, so 2048 prints as 2.0 MB.
  std::printf("peak memory: nexadel %.1f MB (fresh), %.1f MB (existing); floor %.1f MB\n",
              static_cast<double>(fresh.max_rss_kib) / 1024.0, static_cast<double>(existing.max_rss_kib) / 1024.0,
              static_cast<double>(floor_cold.max_rss_kib) / 1024.0);
  return 0;
}
