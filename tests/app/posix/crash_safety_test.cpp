// Kills writers with SIGKILL at random moments and checks that every file the
// program owns holds either its old or its new content, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "automation/scheduler.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "config/app_config.h"
#include "cuenta/cuenta.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "puente/internos.h"
#include "puente/puente.h"
#include "release/release.h"
#include "support/temp_dir.h"
#include "tunnel/registration.h"
#include "update/update.h"

namespace nexadel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

constexpr int kKillsPerFile = 12;

// Text of `size` bytes made of one repeated letter, so two versions differ everywhere.
std::string Filler(char letter, std::size_t size) { return std::string(size, letter); }

// One file the program owns and the code that writes it: `write(folder, version)`
// writes version 0 or 1; `whole(bytes)` tells whether what is on disk is a whole
// version (the first or the second, or any other complete form the writer makes).
struct OwnedFile {
  std::string name;
  fs::path relative;
  std::function<void(const fs::path&, int)> write;
  std::function<bool(const std::string&)> whole;
};

// Forks a child that rewrites the file in a loop, alternating its two versions,
// kills it after a random delay and returns what the file then holds.
std::optional<std::string> KillWhileWriting(const fs::path& folder, const OwnedFile& file, std::mt19937& random) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // A bound, so that a child the parent failed to kill does not live on.
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int version = 1; std::chrono::steady_clock::now() < until; version ^= 1) file.write(folder, version);
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 40000)(random)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto bytes = platform::ReadFileDirect(folder / file.relative);
  if (!bytes) return std::string("<ausente: ") + bytes.error().message + ">";
  return *bytes;
}

std::string Printable(const std::string& bytes) {
  return bytes.size() <= 200 ? bytes : bytes.substr(0, 100) + "…(" + std::to_string(bytes.size()) + " bytes)";
}

// The complete forms the writer makes for versions 0 and 1, written once in this process.
std::vector<std::string> Versions(const fs::path& folder, const OwnedFile& file) {
  std::vector<std::string> versions;
  for (int version : {0, 1}) {
    file.write(folder, version);
    versions.push_back(ReadTestFile(folder / file.relative));
  }
  return versions;
}

std::function<bool(const std::string&)> OneOf(std::vector<std::string> versions) {
  return [versions = std::move(versions)](const std::string& bytes) {
    return std::find(versions.begin(), versions.end(), bytes) != versions.end();
  };
}

cuenta::Credenciales Session(int version) {
  cuenta::Credenciales session;
  session.access_token = Filler(version ? 'b' : 'a', 40000);
  session.refresh_token = version ? "refresco-dos" : "refresco-uno";
  session.expira = 1800000000 + version;
  session.correo = "ana@example.com";
  session.servidor = "https://cuenta.example";
  session.desde = "2026-12-16T10:00:00Z";
  return session;
}

tunnel::DeviceRecord Device(int version) {
  return {.registration_nonce = version ? "n2" : "n1",
          .device_public_id = "equipo1",
          .public_url = "https://tunel.example/d/equipo1/mcp",
          .owner_user_id = "u1",
          .device_access_token = Filler(version ? 'y' : 'x', 40000)};
}

// puente.json carries the writer's process id: compare without it.
std::string WithoutPid(const std::string& bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed || !parsed->is_object()) return "<no es JSON: " + Printable(bytes) + ">";
  parsed->erase("pid");
  return parsed->dump();
}

std::vector<OwnedFile> OwnedFiles(const fs::path& folder) {
  static SimulatedClock clock;
  std::vector<OwnedFile> files = {
      {"port", "port", [](const fs::path& dir, int v) { (void)config::WritePort(dir, v ? 65535 : 8027); }, {}},
      {"device", "device.json", [](const fs::path& dir, int v) { (void)tunnel::WriteDevice(dir, Device(v)); }, {}},
      {"session",
       "cuenta.json",
       [](const fs::path& dir, int v) { (void)cuenta::Cliente(dir).guardar(Session(v)); },
       {}},
      {"bridge state",
       "puente.json",
       [](const fs::path& dir, int v) { puente::estado(dir, clock, "pc", v == 1, Filler(v ? 'q' : 'p', 40000)); },
       {}},
      {"job record",
       "automations/tarea.json",
       [](const fs::path& dir, int v) {
         const fs::path path = dir / "automations" / "tarea.json";
         const auto current = platform::ReadFileDirect(path);
         const std::string next = R"({"name":"tarea","schedule":"* * * * *","status":"active","lastRun":")" +
                                  Filler(v ? 'm' : 'n', 40000) + R"("})";
         (void)automation::ReplaceIfUnchanged(path, current.value_or(""), next);
       },
       {}},
      {"release version",
       "release-version",
       [](const fs::path& dir, int v) { (void)update::RecordInstalledVersion(dir, v ? "2.0.10" : "1.9.0"); },
       {}},
      {"executable swap",
       "nexadel",
       [](const fs::path& dir, int v) {
         const fs::path scratch = dir / ".nexadel.nuevo";
         (void)WriteWholeFile(scratch, Filler(v ? 'E' : 'F', 1 << 20), fs::perms(0755));
         (void)update::SwapExecutable(scratch, dir / "nexadel");
       },
       {}},
      {"extracted program",
       "bin/frpc",
       [](const fs::path& dir, int v) {
         (void)release::CopyFileMode(dir / (v ? "frpc-b" : "frpc-a"), dir / "bin" / "frpc", fs::perms(0755));
       },
       {}},
  };
  WriteTestFile(folder / "frpc-a", Filler('A', 1 << 20));
  WriteTestFile(folder / "frpc-b", Filler('B', 1 << 20));
  WriteTestFile(folder / "automations" / "tarea.json", "{}");
  WriteTestFile(folder / "nexadel", "el programa de antes");
  for (auto& file : files) {
    auto versions = Versions(folder, file);
    if (file.relative == "puente.json") {
      for (auto& version : versions) version = WithoutPid(version);
      file.whole = [check = OneOf(versions)](const std::string& bytes) { return check(WithoutPid(bytes)); };
    } else {
      file.whole = OneOf(versions);
    }
  }
  return files;
}

TEST(CrashSafetyTest, AKilledWriterLeavesEachOwnedFileOldOrNewNeverTorn) {
  TempDir temp;
  const fs::path folder = temp.path() / "data";
  fs::create_directories(folder);
  std::mt19937 random(std::random_device{}());
  for (const OwnedFile& file : OwnedFiles(folder)) {
    for (int kill = 0; kill < kKillsPerFile; ++kill) {
      const auto bytes = KillWhileWriting(folder, file, random);
      ASSERT_TRUE(bytes.has_value()) << "fork";
      EXPECT_TRUE(file.whole(*bytes)) << file.name << ": " << Printable(*bytes);
    }
  }
}

// Run logs are appended one record per write. A write that a kill interrupts can
// stop between pages of the file; the next append drops that piece first, so the
// log again holds whole records only.
TEST(CrashSafetyTest, AKilledRunLogAppenderLeavesWholeRecordsAndAtMostThePieceTheNextAppendDrops) {
  TempDir temp;
  const fs::path log = temp.path() / "tarea.runs.jsonl";
  const std::string line = R"({"error":"","exitCode":0,"ok":true,"output":")" + Filler('o', 9000) + "\"}\n";
  // Whole records, and after them nothing or the start of one.
  const auto check = [&](const std::string& bytes, bool piece_allowed) {
    std::size_t at = 0;
    for (; at + line.size() <= bytes.size(); at += line.size()) {
      if (bytes.compare(at, line.size(), line) != 0) return "record at byte " + std::to_string(at);
    }
    if (at == bytes.size()) return std::string();
    if (!piece_allowed) return "a piece of " + std::to_string(bytes.size() - at) + " bytes at the end";
    return line.starts_with(bytes.substr(at)) ? std::string() : "a foreign piece at byte " + std::to_string(at);
  };
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < kKillsPerFile; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 20000; ++i) (void)automation::AppendRunLog(log, line);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(check(ReadTestFile(log), true), "") << "after kill " << kill;
    ASSERT_TRUE(automation::AppendRunLog(log, line));
    ASSERT_EQ(check(ReadTestFile(log), false), "") << "after the append that follows kill " << kill;
  }
}

std::string IntegrityCheck(const fs::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "no abre";
  }
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

// The real program installing every template app into the user database over
// stdio, killed part-way: the database passes SQLite's integrity check, and a
// later installation of the same apps succeeds.
TEST(CrashSafetyTest, AProgramKilledWhileInstallingTemplatesLeavesASoundDatabase) {
  TempDir temp;
  const fs::path data = temp.path() / "data";
  const std::vector<std::string> templates = {"artefactos", "colaboracion", "comercio",  "consultorio", "financiero",
                                              "minegocio",  "nota",         "nutrition", "trading"};
  std::string messages = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                         "\n";
  int id = 1;
  for (const auto& name : templates) {
    messages += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                R"(,"method":"tools/call","params":{"name":"plantillas_instalar","arguments":{"plantilla":")" + name +
                "\"}}}\n";
  }
  platform::ProcessOptions options;
  options.program = NEXADEL_PROGRAM;
  options.args = {"stdio"};
  options.stdin_data = messages;
  const auto run_in = [&](const fs::path& folder, std::chrono::milliseconds limit) {
    options.environment = {{"NEXADEL_DATA_DIR", folder.string()}, {"NEXADEL_PORT", "8027"}};
    options.timeout = limit;
    return platform::RunProcess(options);
  };
  // How long a whole installation takes on this machine: the kills land inside it.
  const auto started = std::chrono::steady_clock::now();
  auto whole = run_in(temp.path() / "entera", 60s);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->success()) << whole->status_text();
  const int span = std::max<int>(
      10, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started)
                               .count()));
  std::mt19937 random(std::random_device{}());
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    // Each round installs into a folder of its own, from nothing; the last one is
    // installed again afterwards.
    const auto limit = std::chrono::milliseconds(std::uniform_int_distribution<int>(span / 10 + 1, span * 4 / 5)(random));
    auto run = run_in(data, limit);
    ASSERT_TRUE(run) << run.error();
    killed += run->timed_out ? 1 : 0;
    const fs::path database = data / "data" / "app.sqlite";
    if (fs::exists(database)) {
      EXPECT_EQ(IntegrityCheck(database), "ok") << "round " << round;
    }
    if (round < 7) fs::remove_all(data);
  }
  EXPECT_GT(killed, 0) << "no run was killed part-way";
  auto finished = run_in(data, 60s);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->success()) << finished->status_text();
  for (int reply = 1; reply < id; ++reply) {
    EXPECT_NE(finished->stdout_data.find(R"({"id":)" + std::to_string(reply) + R"(,"jsonrpc":"2.0","result")"),
              std::string::npos)
        << finished->stdout_data;
  }
  EXPECT_EQ(finished->stdout_data.find(R"(\"ok\":false)"), std::string::npos) << finished->stdout_data;
  EXPECT_EQ(IntegrityCheck(data / "data" / "app.sqlite"), "ok");
}

}  // namespace
}  // namespace nexadel
