// The bridge under load: ping rpcs with 16 in flight through `nexadel puente`
// (a cloud service on loopback -> the program -> back) against the same number of
// pings sent one after another over stdio, and 1,000 concurrent tools/calls of a
// trivial script checked for lost, duplicated and misrouted replies.
//
//   bridge_bench <nexadel> [pings] [calls]
//
// The load side is bench/bridge_load.py (Python with python3-websockets); its
// round trips include its own interpreter's work.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "stdio_child.h"

namespace {
using namespace bench;
using Clock = std::chrono::steady_clock;

const char kScript[] = "import json, sys\nargs = json.load(sys.stdin)\nprint(json.dumps({'ok': True, 'eco': args}))\n";
const char kManifest[] =
    R"({"name":"eco","description":"Devuelve sus argumentos.","language":"python","entry":"eco.py",)"
    R"("parameters":{"type":"object","properties":{"n":{"type":"integer","description":"Numero"}},"required":[]}})";

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double RttPercentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p))];
}

// Field `key` of the flat object that follows `section` in the result JSON.
double Field(const std::string& json, const std::string& section, const std::string& key) {
  const auto at = json.find("\"" + section + "\"");
  const auto field = json.find("\"" + key + "\":", at);
  return std::stod(json.substr(field + key.size() + 3));
}

pid_t SpawnWithOutput(const std::vector<std::string>& argv_in, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (const int null_fd = open("/dev/null", O_WRONLY); null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: bridge_bench <nexadel> [pings] [calls]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int pings = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 1000;
  const fs::path work = fs::temp_directory_path() / ("nexadel-bridge-bench-" + std::to_string(getpid()));
  const fs::path data = work / "datos";
  const fs::path library = work / "library";
  WriteFile(library / "bench" / "eco" / "manifest.json", kManifest);
  WriteFile(library / "bench" / "eco" / "eco.py", kScript);
  // A session whose token stays valid for the whole run.
  WriteFile(data / "cuenta.json",
            R"({"access_token":"a.e30.b","refresh_token":"r","expira":4102444800,"servidor":"http://127.0.0.1:1","desde":"2026-01-01T00:00:00Z"})");

  // Over stdio, one after another.
  Child stdio = Spawn(program, data, {"stdio"}, {{"NEXADEL_LIBRARY", library.string()}});
  std::vector<double> stdio_rtts;
  stdio_rtts.reserve(static_cast<std::size_t>(pings));
  const auto stdio_begin = Clock::now();
  for (int i = 0; i < pings; ++i) {
    const auto sent = Clock::now();
    Send(stdio, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    ReadLine(stdio);
    stdio_rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double stdio_seconds = std::chrono::duration<double>(Clock::now() - stdio_begin).count();
  close(stdio.in);
  waitpid(stdio.pid, nullptr, 0);

  // Through the bridge.
  const fs::path port_file = work / "puerto";
  const fs::path result_file = work / "resultado.json";
  const fs::path load = fs::path(NEXADEL_SOURCE_DIR) / "bench" / "bridge_load.py";
  // The load needs python3-websockets, which lives with the system's interpreter.
  const char* python = std::getenv("BRIDGE_BENCH_PYTHON");
  const std::string interpreter = python != nullptr ? python : (fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
  const pid_t loader = SpawnWithOutput({interpreter, load.string(), port_file.string(), result_file.string(),
                                        std::to_string(pings), "16", std::to_string(calls)},
                                       {});
  while (!fs::exists(port_file)) {
    if (waitpid(loader, nullptr, WNOHANG) == loader) {
      std::fprintf(stderr, "la carga no arrancó (¿falta python3-websockets?)\n");
      fs::remove_all(work);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string cloud = "http://127.0.0.1:" + ReadFile(port_file);
  const pid_t bridge = SpawnWithOutput({program, "puente"}, {{"NEXADEL_DATA_DIR", data.string()},
                                                             {"NEXADEL_LIBRARY", library.string()},
                                                             {"NEXADEL_CBM_BINARY", "/nonexistent/codebase-memory-mcp"},
                                                             {"TORVANEL_MCP_URL", cloud},
                                                             {"TORVANEL_AUTH_URL", "http://127.0.0.1:1"},
                                                             {"TORVANEL_EQUIPO", "bench"}});
  waitpid(loader, nullptr, 0);
  kill(bridge, SIGINT);
  waitpid(bridge, nullptr, 0);
  const std::string result = ReadFile(result_file);
  fs::remove_all(work);
  if (result.empty()) {
    std::fprintf(stderr, "la carga no terminó\n");
    return 1;
  }

  const double stdio_rate = pings / stdio_seconds;
  const double bridge_rate = Field(result, "pings", "per_second");
  const double stdio_median = RttPercentile(stdio_rtts, 0.5);
  const double bridge_median = Field(result, "pings", "median_ms");
  std::printf("stdio, one after another: %d pings in %.3f s = %.0f/s; RTT median %.3f ms, p99 %.3f ms\n", pings,
              stdio_seconds, stdio_rate, stdio_median, RttPercentile(stdio_rtts, 0.99));
  std::printf("bridge, 16 in flight:     %.0f pings in %.3f s = %.0f/s; RTT median %.3f ms, p99 %.3f ms; wrong %.0f\n",
              Field(result, "pings", "count"), Field(result, "pings", "seconds"), bridge_rate, bridge_median,
              Field(result, "pings", "p99_ms"), Field(result, "pings", "wrong"));
  std::printf("throughput bridge/stdio: %.2fx; median RTT bridge/stdio: %.2fx\n", bridge_rate / stdio_rate,
              bridge_median / stdio_median);
  std::printf("%d concurrent tools/calls in %.3f s: lost %.0f, duplicated %.0f, misrouted %.0f\n", calls,
              Field(result, "calls", "seconds"), Field(result, "calls", "lost"), Field(result, "calls", "duplicated"),
              Field(result, "calls", "misrouted"));
  return 0;
}
