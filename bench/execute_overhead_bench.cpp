// Overhead of the execute tool: a tools/call of a trivial Python script over stdio,
// against running python3 on the same script directly with the same input.
//
//   execute_overhead_bench <nexadel> [runs]
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "stdio_child.h"

namespace {
using namespace bench;
using Clock = std::chrono::steady_clock;

// Reads standard input up to its end before printing, so whoever runs it directly must close the
// pipe or it never answers.
const char kScript[] = "import json, sys\nargs = json.load(sys.stdin)\nprint(json.dumps({'ok': True, 'eco': args}))\n";
// The name is what the tools/call passes as "script", and the entry must match the file name main
// writes beside the manifest.
const char kManifest[] =
    R"({"name":"eco","description":"Devuelve sus argumentos.","language":"python","entry":"eco.py",)"
    R"("parameters":{"type":"object","properties":{"texto":{"type":"string","description":"Texto"}},"required":[]}})";
// Spliced into the tools/call and also written raw to python3, so both sides work on the same
// input.
const std::string kArguments = R"({"texto":"hola"})";

// Returns the first executable match in PATH order, or the bare name when there is none. An unset
// PATH counts as empty.
std::string FindOnPath(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Gathers output until read returns 0 (every write end closed) or fails.
std::string ReadAll(Child& child) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = read(child.out, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s <nexadel> [runs]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  const fs::path base = fs::temp_directory_path() / ("nexadel-bench-exec-" + std::to_string(getpid()));
  const fs::path script_dir = base / "library" / "eco";
  fs::create_directories(script_dir);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the server starts.
  std::ofstream(script_dir / "eco.py") << kScript;
  std::ofstream(script_dir / "manifest.json") << kManifest;

  Child server = Spawn(program, base / "data", {"stdio"}, {{"NEXADEL_LIBRARY", (base / "library").string()}});
  // One exchange before the loop keeps the program's own startup out of the samples.
  Send(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  ReadLine(server);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute","arguments":{"script":"eco","arguments":)" +
                           kArguments + "}}}";
  std::vector<double> through_program, direct;
  const std::string python = FindOnPath("python3");
  // The two ways alternate within each round, so a drift in machine load falls on both series.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    Send(server, call);
    const std::string reply = ReadLine(server);
    through_program.push_back(Ms(Clock::now() - start));
    // The script's JSON travels as a string inside the reply's JSON, so its quotes arrive escaped:
    // the search is for \"eco\" with the backslashes.
    if (reply.find("\\\"eco\\\"") == std::string::npos) {
      std::fprintf(stderr, "respuesta inesperada: %s\n", reply.c_str());
      return 1;
    }

    // This span covers spawning the interpreter, its output and Finish.
    start = Clock::now();
    Child child = Spawn(python, base, {(script_dir / "eco.py").string()});
    SendRaw(child, kArguments);
    close(child.in);
    child.in = -1;
    ReadAll(child);
    close(child.out);
    child.out = -1;
    Finish(child);
    direct.push_back(Ms(Clock::now() - start));
  }
  Finish(server);
  fs::remove_all(base);
  // Medians keep a few slow runs from moving the ratio: 22 ms against 20 ms prints 1.100x.
  const double a = Percentile(through_program, 0.5), b = Percentile(direct, 0.5);
  std::printf("execute over stdio median %.3f ms (p99 %.3f) | python3 directly median %.3f ms (p99 %.3f) | ratio %.3fx\n",
              a, Percentile(through_program, 0.99), b, Percentile(direct, 0.99), a / b);
  return 0;
}
