// A child program driven over its standard input and output, for the benchmarks.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
  std::string pending;
};

// Starts `program args...` with NEXADEL_DATA_DIR set and no code index program.
// With NEXADEL_BENCH_LAUNCHER set, the launcher runs the program (scripts/wine.sh
// for a Windows build), and NEXADEL_BENCH_PATH_PREFIX goes before the data folder
// ("Z:" names the host's root under Wine).
inline Child Spawn(const std::string& program, const fs::path& data_dir,
                   std::vector<std::string> args = {"stdio"},
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The program's log would drown the figures.
    if (const int null_fd = open("/dev/null", O_WRONLY); null_fd >= 0) dup2(null_fd, 2);
    close(to_child[1]);
    close(from_child[0]);
    const char* launcher = std::getenv("NEXADEL_BENCH_LAUNCHER");
    const char* path_prefix = std::getenv("NEXADEL_BENCH_PATH_PREFIX");
    const std::string prefix = path_prefix != nullptr ? path_prefix : "";
    setenv("NEXADEL_DATA_DIR", (prefix + data_dir.string()).c_str(), 1);
    setenv("NEXADEL_CBM_BINARY", (prefix + "/nonexistent/codebase-memory-mcp").c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    if (launcher != nullptr && *launcher != '\0') argv.push_back(const_cast<char*>(launcher));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

inline void SendRaw(Child& child, const std::string& bytes) {
  if (write(child.in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
}

inline void Send(Child& child, const std::string& line) {
  const std::string framed = line + "\n";
  if (write(child.in, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::exit(1);
}

inline std::string ReadLine(Child& child) {
  while (true) {
    if (auto nl = child.pending.find('\n'); nl != std::string::npos) {
      std::string line = child.pending.substr(0, nl);
      child.pending.erase(0, nl + 1);
      return line;
    }
    char buffer[65536];
    const ssize_t n = read(child.out, buffer, sizeof buffer);
    if (n <= 0) std::exit(2);
    child.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

inline long Finish(Child& child) {
  close(child.in);
  close(child.out);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  return usage.ru_maxrss;  // KiB
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t index = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[index];
}

}  // namespace bench
