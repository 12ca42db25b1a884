#include "execute/tool.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "support/temp_dir.h"

namespace nexadel::execute {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::CapturedLog;
using testing::TempDir;
using testing::WriteTestFile;

void AddPythonScript(const TempDir& dir, const std::string& name, const std::string& code,
                     const std::string& parameters = "") {
  const std::string folder = "tools/" + name;
  std::string manifest = R"({"name":")" + name + R"(","language":"python","entry":")" + name + R"(.py")";
  if (!parameters.empty()) manifest += R"(,"parameters":)" + parameters;
  WriteTestFile(dir / (folder + "/manifest.json"), manifest + "}");
  WriteTestFile(dir / (folder + "/" + name + ".py"), code);
}

class ExecuteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes its standard input and leaves a mark in its folder, to show it ran.
    AddPythonScript(dir, "Echo",
                    "import json, sys\n"
                    "raw = sys.stdin.read()\n"
                    "open('ran', 'w').write('1')\n"
                    "print('progreso')\n"
                    "print(json.dumps({'raw': raw}))\n");
    AddPythonScript(dir, "refuses", "print('{\"ok\": false, \"error\": \"sin permiso\"}')\n");
    AddPythonScript(dir, "crashes", "import sys\nsys.stderr.write('roto\\n')\nsys.exit(2)\n");
    AddPythonScript(dir, "needs_sql", "print('{}')\n", R"({"type":"object","required":["sql"]})");
    catalog = catalog::Load(dir.path());
  }

  Json Run(const Json& arguments) { return ExecuteTool(catalog, executor).Run(arguments); }
  bool EchoRan() const { return fs::exists(dir / "tools/Echo/ran"); }

  TempDir dir;
  catalog::ScriptCatalog catalog;
  executor::ScriptExecutor executor;
};

TEST_F(ExecuteToolTest, RunsTheScriptNamedInAnyCaseWithItsArguments) {
  CapturedLog log;
  const Json reply = Run({{"script", " ECHO "}, {"arguments", {{"b", 2}, {"a", "x"}}}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"scriptName", "Echo"}, {"result", {{"raw", R"({"a":"x","b":2})"}}}}));
  EXPECT_THAT(log.Lines(), ElementsAre("ejecutar script antes", "ejecutar script despues resultado=Echo"));
}

TEST_F(ExecuteToolTest, AbsentOrNullArgumentsSendAnEmptyObject) {
  for (const Json& arguments : {Json{{"script", "echo"}}, Json{{"script", "echo"}, {"arguments", nullptr}}}) {
    const Json reply = Run(arguments);
    EXPECT_EQ(reply.at("result"), (Json{{"raw", "{}"}})) << arguments;
  }
}

TEST_F(ExecuteToolTest, ArgumentsThatAreNotAnObjectAreRefusedWithoutRunning) {
  for (const Json& value : {Json::array({1, 2}), Json("a=1"), Json(3), Json(true)}) {
    CapturedLog log;
    EXPECT_EQ(Run({{"script", "echo"}, {"arguments", value}}),
              (Json{{"ok", false}, {"error", "arguments debe ser un objeto"}}));
    EXPECT_THAT(log.Lines(),
                ElementsAre("ejecutar script antes", "ejecutar script despues error=arguments debe ser un objeto"));
  }
  EXPECT_FALSE(EchoRan());
}

TEST_F(ExecuteToolTest, AScriptsOwnFailureComesBackInsideASuccessfulResult) {
  CapturedLog log;
  const Json reply = Run({{"script", "refuses"}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"scriptName", "refuses"},
                         {"result", {{"ok", false}, {"error", "sin permiso"}}}}));
  EXPECT_THAT(log.Lines(), ElementsAre("ejecutar script antes", "ejecutar script despues resultado=refuses"));
}

TEST_F(ExecuteToolTest, ExecutorFailuresAreReturnedUnchangedAndLoggedAsErrors) {
  CapturedLog log;
  EXPECT_EQ(Run({{"script", "crashes"}}), (Json{{"ok", false}, {"error", "roto"}, {"stderr", "roto\n"}}));
  EXPECT_EQ(Run({{"script", "needs_sql"}, {"arguments", {{"other", 1}}}}),
            (Json{{"ok", false}, {"error", "faltan argumentos: sql"}}));
  EXPECT_THAT(log.Lines(), ElementsAre("ejecutar script antes", "ejecutar script despues error=roto",
                                       "ejecutar script antes",
                                       "ejecutar script despues error=faltan argumentos: sql"));
}

TEST_F(ExecuteToolTest, UnknownOrMissingScriptIsRefused) {
  CapturedLog log;
  EXPECT_EQ(Run({{"script", "nada"}, {"arguments", {{"a", 1}}}}),
            (Json{{"ok", false},
                  {"error", "script no encontrado: nada"},
                  {"scriptNames", {"Echo", "crashes", "needs_sql", "refuses"}}}));
  EXPECT_EQ(Run({{"script", ""}}), (Json{{"ok", false}, {"error", "script es requerido"}}));
  EXPECT_EQ(Run(Json::object()), (Json{{"ok", false}, {"error", "script es requerido"}}));
  EXPECT_THAT(log.Lines(), ElementsAre("ejecutar script antes", "ejecutar script despues error=no encontrado: nada",
                                       "ejecutar script antes", "ejecutar script despues error=script vacío",
                                       "ejecutar script antes", "ejecutar script despues error=script vacío"));
  EXPECT_FALSE(EchoRan());
}

#ifndef _WIN32
// True when no such process exists, or only its zombie is left.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

// The number in the file once the file is there; 0 when it never comes.
pid_t WaitForPidFile(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(ExecuteToolTest, AStopEndsTheRunningScriptAndEveryProcessItStarted) {
  // Starts a helper process, says its pid (written whole, then renamed), then waits
  // far longer than any test.
  AddPythonScript(dir, "waits",
                  "import os, subprocess, time\n"
                  "helper = subprocess.Popen(['sleep', '300'])\n"
                  "open('helper.tmp', 'w').write(str(helper.pid))\n"
                  "os.rename('helper.tmp', 'helper.pid')\n"
                  "time.sleep(300)\n");
  catalog = catalog::Load(dir.path());
  CapturedLog log;
  std::stop_source stop;
  Json reply;
  std::thread call([&] { reply = ExecuteTool(catalog, executor).Run({{"script", "waits"}}, stop.get_token()); });
  const pid_t helper = WaitForPidFile(dir / "tools/waits/helper.pid");
  stop.request_stop();
  call.join();
  ASSERT_GT(helper, 0) << "the script never started its helper: " << reply.dump();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "el script se detuvo porque se canceló la llamada");
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ProcessGone(helper)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the stop";
  EXPECT_THAT(log.Lines(),
              ElementsAre("ejecutar script antes",
                          "ejecutar script despues error=el script se detuvo porque se canceló la llamada"));
}
#endif  // _WIN32

TEST(ArgumentObject, AcceptsObjectsAbsentAndNullOnly) {
  EXPECT_EQ(ArgumentObject(nullptr), Json::object());
  const Json null_value = nullptr;
  EXPECT_EQ(ArgumentObject(&null_value), Json::object());
  const Json object{{"a", 1}};
  EXPECT_EQ(ArgumentObject(&object), object);
  const Json list = Json::array();
  const auto refused = ArgumentObject(&list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "arguments debe ser un objeto");
}

}  // namespace
}  // namespace nexadel::execute
