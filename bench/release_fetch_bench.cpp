// Fetching a release: download, SHA-256 check and unpack of a gzip-compressed tar
// from a local server, by the program's release procedure against the shell doing
// the same one step after another (curl -o, sha256sum, tar xzf). Also the peak
// memory of a process that runs the procedure once, for two archive sizes.
//
//   release_fetch_bench [archive_mb] [runs]
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "common/json.h"
#include "crypto/crypto.h"
#include "platform/process.h"
#include "release/release.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

const fs::path kFixtures = fs::path(NEXADEL_SOURCE_DIR) / "tests/release/fixtures";
// One name for the published file, its line in the checksum list and the address that is fetched;
// the three must agree.
constexpr const char* kAsset = "frp_bench_linux_amd64.tar.gz";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "release_fetch_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs a program to its end and stops the benchmark if it can't start or doesn't succeed, quoting
// its error output.
void Run(const std::string& program, std::vector<std::string> args, const std::string& stdin_data = "") {
  nexadel::platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_data = stdin_data;
  auto run = nexadel::platform::RunProcess(options);
  if (!run || !run->success()) Die("falló " + program + ": " + (run ? run->stderr_data : run.error().message));
}

// Publishes an archive holding a fake frpc and `megabytes` of random data, with
// its checksum list, under root/rel.
void Publish(const fs::path& root, int megabytes) {
  fs::create_directories(root / "rel");
  // The shift turns megabytes into bytes: 50 becomes 52,428,800. Random data hardly compresses, so
  // the archive stays about as large as asked.
  const nexadel::Json description{{"format", "tar.gz"},
                                  {"entries", nexadel::Json::array({
                                                  {{"name", "frp/frpc"}, {"data", "#!/bin/sh\nexit 0\n"}},
                                                  {{"name", "frp/relleno"}, {"random", megabytes << 20}},
                                              })}};
  const fs::path archive = root / "rel" / kAsset;
  Run("/usr/bin/python3", {(kFixtures / "make_archive.py").string(), archive.string()}, nexadel::Dump(description));
  // Hashed only after the script has finished writing the archive.
  auto digest = nexadel::crypto::Sha256FileHex(archive);
  if (!digest) Die(digest.error().message);
  // The digest, two spaces and the file name, as sha256sum prints them.
  std::ofstream(root / "rel" / "frp_sha256_checksums.txt") << *digest << "  " << kAsset << "\n";
}

// Owns the server process; main stops it through `child`. A port of 0 means that it is not known
// yet.
struct Server {
  std::unique_ptr<nexadel::platform::ChildProcess> child;
  int port = 0;
};

Server StartServer(const fs::path& work) {
  const fs::path port_file = work / "port";
  nexadel::platform::BackgroundOptions options;
  options.program = "/usr/bin/python3";
  options.args = {(kFixtures / "release_server.py").string(), port_file.string(), (work / "root").string(),
                  (work / "requests.log").string()};
  auto child = nexadel::platform::StartBackground(options);
  if (!child) Die(child.error().message);
  Server server{std::move(*child)};
  // Up to 2000 × 10 ms = 20 s. A missing or empty file leaves the port at 0, which keeps the loop
  // going with a fresh stream.
  for (int i = 0; i < 2000 && server.port == 0; ++i) {
    std::ifstream in(port_file);
    in >> server.port;
    if (server.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (server.port == 0) Die("el servidor no escribió su puerto");
  return server;
}

// Describes the archive that Publish makes: the list's name must be the file written there, and
// the wanted program is the one called `frpc`.
nexadel::release::Profile BenchProfile(const std::string& release_url) {
  nexadel::release::Profile profile;
  profile.release_url = release_url;
  profile.checksum_list = "frp_sha256_checksums.txt";
  profile.download_prefix = "nexadel-frp-";
  profile.unpack_prefix = "nexadel-frpc-";
  profile.is_program = [](std::string_view name) { return name == "frpc"; };
  profile.missing_message = "el archivo no trae frpc";
  profile.tar_file_mode = fs::perms(0755);
  profile.start_failure_prefix = "frpc no arranca: ";
  return profile;
}

double TimeProgram(const std::string& release_url, const fs::path& scratch) {
  const fs::path target = scratch / "data" / "frpc";
  // Removes the result of the previous run before the clock starts, so each run installs to an
  // empty place. A missing file is no error here.
  fs::remove(target);
  nexadel::release::Options options;
  options.scratch_directory = scratch;
  const auto start = std::chrono::steady_clock::now();
  auto installed = nexadel::release::Install(BenchProfile(release_url), kAsset, target, options);
  // Taken before the result is checked, so both outcomes cost the same up to this point.
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!installed) Die(installed.error().message);
  return seconds;
}

double TimeShell(const std::string& release_url, const fs::path& scratch) {
  const fs::path out = scratch / "shell";
  // Emptied before the clock starts, so tar doesn't unpack over earlier files and the clean-up
  // isn't timed.
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string archive = (out / kAsset).string();
  // The steps are joined with `&&`, so one that fails makes the script fail and Run stop the
  // benchmark; `-f` makes curl treat an HTTP error as a failure. The digest is thrown away: this
  // side pays for the hashing but compares nothing. The time includes starting the shell and its
  // three tools.
  const std::string script = "curl -sSf -o '" + archive + "' '" + release_url + "/" + kAsset + "' && sha256sum '" +
                             archive + "' >/dev/null && tar xzf '" + archive + "' -C '" + out.string() + "'";
  const auto start = std::chrono::steady_clock::now();
  Run("/bin/sh", {"-c", script});
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Runs the procedure once in a fresh process and returns its peak resident size in KiB.
long PeakKiB(const std::string& self, const std::string& release_url, const fs::path& scratch) {
  const fs::path report = scratch / "peak";
  // A separate process is needed because the peak is a high-water mark that never falls, so this
  // process would report its own history. The five words of this command line are what main tests
  // for.
  Run(self, {"--once", release_url, scratch.string(), report.string()});
  long kib = 0;
  std::ifstream(report) >> kib;
  return kib;
}

// The child's side of PeakKiB: installs once and leaves the peak in the report file as a plain
// number. The figure covers this process and not its children, and Linux gives it in KiB.
int Once(const std::string& release_url, const fs::path& scratch, const fs::path& report) {
  TimeProgram(release_url, scratch);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::ofstream(report) << usage.ru_maxrss;
  return 0;
}

// Sorts its own copy, which must hold at least one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else, so the child process doesn't publish an archive or start a second
  // server.
  if (argc == 5 && std::string(argv[1]) == "--once") return Once(argv[2], argv[3], argv[4]);
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path work = fs::temp_directory_path() / ("release-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "scratch");
  Publish(work / "root", megabytes);
  Server server = StartServer(work);
  const std::string release_url = "http://127.0.0.1:" + std::to_string(server.port) + "/rel";

  std::vector<double> program, shell;
  TimeProgram(release_url, work / "scratch");  // warm the page cache and the server
  // The two sides take turns, so a slow spell of the machine affects both.
  for (int i = 0; i < runs; ++i) {
    program.push_back(TimeProgram(release_url, work / "scratch"));
    shell.push_back(TimeShell(release_url, work / "scratch"));
  }
  // A ratio below 1 in the report means that the program was faster than the shell.
  const double ours = Median(program), theirs = Median(shell);
  std::printf("archivo de %d MB, mediana de %d vueltas\n", megabytes, runs);
  std::printf("  programa (descarga + sha256 + desempaque + copia + --version): %.3f s\n", ours);
  std::printf("  shell (curl -o; sha256sum; tar xzf):                          %.3f s\n", theirs);
  std::printf("  proporción programa/shell: %.2fx\n", ours / theirs);

  // The path this program was started with, so the child runs the same executable.
  const long peak = PeakKiB(argv[0], release_url, work / "scratch");
  std::printf("  memoria máxima de un proceso que lo hace una vez: %.1f MB\n", peak / 1024.0);

  fs::remove_all(work / "root");
  // Puts an archive four times as large, 200 MB for the default 50, under the same name, so the
  // running server offers it at the same address. Comparing both peaks shows whether memory grows
  // with the archive.
  Publish(work / "root", megabytes * 4);
  const long peak_big = PeakKiB(argv[0], release_url, work / "scratch");
  std::printf("  la misma con un archivo de %d MB: %.1f MB\n", megabytes * 4, peak_big / 1024.0);

  // The server is stopped before the folder it serves is removed.
  server.child->Kill();
  server.child->Wait();
  fs::remove_all(work);
  return 0;
}
