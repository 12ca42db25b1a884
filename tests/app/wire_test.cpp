/*
 * Builds the program's stack with Wire under controlled environment variables and drives it
 * through its protocol, as a client would. A fixture first lays out a temporary data folder, then
 * sets the NEXADEL_ variables that Wire works from, and only then calls Wire or lets the test call
 * it. Tool calls travel as JSON text through protocol().Handle, and the tool's own answer comes
 * back as JSON text nested inside the reply. The tests cover the routing of tool names, calls from
 * several threads, the copy of the embedded library into the data folder, and the download of the
 * code index program from a local release server. Environment and working folder belong to the
 * whole process, so fixtures put them in place before wiring and undo them afterwards.
 */
#include "app/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cbm/release.h"
#include "common/file_tree.h"
#include "common/json.h"
#include "mcp/protocol.h"
#include "platform/process.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace nexadel::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeProgramScript;
using testing::ReadTestFile;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// The program's stack over a data folder and a library of one script, without a
// code index program.
class WireTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the environment already points into temp_ when
  // Wire is called. The script files must be written before that call, because the tests expect
  // the catalog to hold exactly this one script.
  WireTest() {
    WriteTestFile(temp_ / "library/saludos/saludar/manifest.json",
                  R"({"name":"saludar","description":"Saluda","language":"python","entry":"saludar.py"})");
    WriteTestFile(temp_ / "library/saludos/saludar/saludar.py", "print('{}')\n");
    stack_ = Wire(false);
  }

  // The result object of a tools/call through the wired protocol.
  Json Call(const std::string& name, const Json& arguments = Json::object()) {
    // The arguments default to an empty object, so a tool called by name alone still receives an
    // "arguments" member.
    const Json request{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    const Json reply = Json::parse((*stack_)->protocol().Handle(request.dump()).reply);
    // The tool's answer is a JSON document carried as a string in the first content item, hence
    // the second parse. A protocol error without a "result" makes at() throw, which fails the
    // test.
    return Json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
  }

  // Declared first because the environment values below are built from its path. Members are
  // destroyed in reverse order, so the stack goes away while its folders and variables are still
  // in place.
  TempDir temp_;
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", (temp_.path() / "library").c_str()};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
  // Holds an error until the constructor body assigns the real stack, since Wire must not run
  // during member initialization, before the library files exist. Tests therefore check
  // has_value() before dereferencing it.
  Result<std::unique_ptr<Stack>> stack_ = Fail(ErrorKind::kInternal, "sin armar");
};

TEST_F(WireTest, InitializeGivesTheInstructionsOfTheWiring) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  const Json reply = Json::parse((*stack_)->protocol().Handle(R"({"id":1,"method":"initialize"})").reply);
  EXPECT_EQ(reply["result"]["instructions"],
            "La librería de scripts no se publica como tools. Usa search para encontrar un script, describe para ver "
            "sus parámetros y execute para ejecutarlo. Las apps listas para instalar (como financiero) están en "
            "plantillas_lista, plantillas_describir, plantillas_instalar y plantillas_ejecutar.");
}

TEST_F(WireTest, TemplateNamesGoToTheTemplateToolWithTheirName) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  const Json list = Call("plantillas_lista");
  EXPECT_EQ(list["ok"], true) << list.dump();
  EXPECT_TRUE(list["plantillas"].is_array()) << list.dump();
  // The other three reach the template tool, which asks for a template by name.
  for (const char* name : {"plantillas_describir", "plantillas_instalar", "plantillas_ejecutar"}) {
    // No arguments are sent, so the template name in the error is empty. That message can only
    // come from the template tool, which proves the routing without installing or running
    // anything.
    EXPECT_EQ(Call(name), (Json{{"ok", false}, {"error", R"(no existe la plantilla "" (usa plantillas_lista))"}}))
        << name;
  }
  // Tool names are matched by exact case: a capital L is enough to make the name unknown.
  EXPECT_EQ(Call("plantillas_Lista"), (Json{{"ok", false}, {"error", "Tool desconocida: plantillas_Lista"}}));
}

TEST_F(WireTest, LibraryToolsAnswerOnceTheCatalogIsLoaded) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  EXPECT_EQ(Call("describe", {{"script", "saludar"}})["scriptName"], "saludar");
  EXPECT_EQ(Call("search", {{"query", "saluda"}})["count"], 1);
  // An unknown script keeps this test free of a Python interpreter, and the failure lists the
  // names that do exist.
  const Json executed = Call("execute", {{"script", "nadie"}});
  EXPECT_EQ(executed["error"], "script no encontrado: nadie");
  EXPECT_EQ(executed["scriptNames"], Json::array({"saludar"}));
}

// The background instance's HTTP workers, its bridge slots and a stdio reader
// all call the one protocol: callers at once each get the answer to their own
// message, script runs included.
TEST_F(WireTest, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  ASSERT_TRUE(stack_.has_value()) << stack_.error();
  const mcp::Protocol& protocol = (*stack_)->protocol();
  // Shared by the threads through a reference without a lock, which holds because nobody changes
  // it after this point.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"search", {{"query", "saluda"}}},
      {"describe", {{"script", "saludar"}}},
      {"execute", {{"script", "saludar"}}},
      {"plantillas_lista", Json::object()},
  };
  constexpr int kCallers = 8;
  constexpr int kRounds = 6;
  std::vector<std::thread> callers;
  // One slot per thread, sized before the first thread starts, so each thread writes only its own
  // string and no lock is needed. An empty slot means that caller saw no fault.
  std::vector<std::string> faults(kCallers);
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        // Ids are distinct across threads as long as there are fewer than 100 rounds: caller 2 in
        // round 4 uses 204. A reply delivered to the wrong caller would therefore show a foreign
        // id.
        const int id = caller * 100 + round;
        // Shifting by the caller's number makes different tools overlap. Caller 2 starts with
        // index 2, execute, while caller 3 starts with plantillas_lista; in round 4 caller 2 is at
        // (2 + 4) % 4 = 2, execute again.
        const auto& [name, arguments] = calls[(caller + round) % calls.size()];
        // Rounds 2 and 5 ask for tools/list instead, mixing a plain protocol method with the tool
        // calls.
        const Json request = round % 3 == 2 ? Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}
                                            : Json{{"jsonrpc", "2.0"},
                                                   {"id", id},
                                                   {"method", "tools/call"},
                                                   {"params", {{"name", name}, {"arguments", arguments}}}};
        const auto reply = ParseJson(protocol.Handle(request.dump()).reply);
        // Only the id and the presence of a result are checked, so a script that fails to run
        // still counts as answered.
        if (!reply || reply->at("id") != id || !reply->contains("result")) {
          faults[caller] = request.dump() + " -> " + (reply ? reply->dump() : reply.error());
          return;
        }
      }
    });
  }
  // The slots may be read only after every thread has been joined.
  for (auto& caller : callers) caller.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");
}

// The files of the embedded library, as paths below "library".
std::vector<std::string> EmbeddedLibraryFiles(const std::string& folder = "library") {
  std::vector<std::string> files;
  const std::vector<TreeEntry> entries = EmbeddedTree().ListDir(folder).value();
  for (const TreeEntry& entry : entries) {
    // The starting folder stays in the path, so an entry reads "library/...". The same string then
    // names the file in the embedded tree and, joined to the data folder, its copy on disk.
    const std::string path = folder + "/" + entry.name;
    if (!entry.is_dir) {
      files.push_back(path);
      continue;
    }
    for (std::string& below : EmbeddedLibraryFiles(path)) files.push_back(std::move(below));
  }
  return files;
}

// The stack over a new data folder and the embedded library, run from an empty
// working folder (no library there).
class WireLibraryCopyTest : public ::testing::Test {
 protected:
  // The old working folder is recorded in the initializer list, before the body moves the process
  // elsewhere.
  WireLibraryCopyTest() : previous_cwd_(fs::current_path()) {
    fs::create_directories(temp_ / "cwd");
    fs::current_path(temp_ / "cwd");
  }
  // This body runs before the members are destroyed, so the process has left temp_ by the time
  // that folder is torn down. Windows, for one, refuses to remove a process's current folder.
  ~WireLibraryCopyTest() override { fs::current_path(previous_cwd_); }

  // Takes the stack as a parameter because these tests wire their own, sometimes several in one
  // test.
  static Json Call(const Stack& stack, const std::string& name, const Json& arguments) {
    const Json request{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    const Json reply = Json::parse(stack.protocol().Handle(request.dump()).reply);
    return Json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
  }

  TempDir temp_;
  fs::path previous_cwd_;
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", nullptr};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
};

// Left to the catalog load (stdio), the copy of the embedded library is whole
// before the first library tool answers, whichever tool comes first.
TEST_F(WireLibraryCopyTest, CopyLeftToTheCatalogLoadIsWholeBeforeAnyLibraryToolAnswers) {
  const std::vector<std::string> files = EmbeddedLibraryFiles();
  ASSERT_FALSE(files.empty());
  for (const char* first : {"search", "describe", "execute"}) {
    // Each round starts without a data folder, so files copied in the previous round cannot
    // satisfy the checks of this one.
    fs::remove_all(temp_ / "data");
    auto stack = Wire(false, {}, CodeIndexStart::kAtOnce, LibraryCopyAt::kWithCatalogLoad);
    ASSERT_TRUE(stack.has_value()) << stack.error();
    EXPECT_EQ((*stack)->config().LibraryDirectory, temp_ / "data" / "library");
    // The execute round waits for the copy explicitly. In the search and describe rounds only the
    // tool call itself stands between Wire and the file checks, so that call has to do the
    // waiting.
    if (std::string(first) == "execute") {
      EXPECT_TRUE((*stack)->WaitLibraryCopy().has_value());
    }
    // One argument object serves the three tools: "script" for describe and execute, "query" for
    // search. The answer is ignored, since what matters is the state of the disk once the call has
    // returned.
    Call(**stack, first, {{"script", "file_read"}, {"query", "leer archivo"}});
    for (const std::string& file : files) {
      EXPECT_EQ(ReadTestFile(temp_ / "data" / fs::path(file)), EmbeddedTree().ReadFile(file).value())
          << first << ": " << file;
    }
    EXPECT_EQ(Call(**stack, "describe", {{"script", "file_read"}})["scriptName"], "file_read") << first;
  }
}

// A library that cannot be copied stops the program when the copy comes before
// Wire returns; left to the catalog load, the program answers and the library
// tools say why they cannot work.
TEST_F(WireLibraryCopyTest, LibraryThatCannotBeCopiedIsReportedByEitherWiring) {
  // A plain file occupies the path where the library folder has to be created, so the copy fails
  // in both wirings below.
  WriteTestFile(temp_ / "data" / "library", "un archivo donde iría la carpeta");
  const auto before_return = Wire(false, {}, CodeIndexStart::kAtOnce, LibraryCopyAt::kBeforeReturn);
  ASSERT_FALSE(before_return.has_value());
  // Kept so that the deferred wiring can be held to exactly the same text, both from
  // WaitLibraryCopy and in the tools' answers.
  const std::string reason = before_return.error().message;
  EXPECT_NE(reason.find("library"), std::string::npos) << reason;

  auto with_load = Wire(false, {}, CodeIndexStart::kAtOnce, LibraryCopyAt::kWithCatalogLoad);
  ASSERT_TRUE(with_load.has_value()) << with_load.error();
  const Result<void> copied = (*with_load)->WaitLibraryCopy();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message, reason);
  const Json initialized = Json::parse((*with_load)->protocol().Handle(R"({"id":1,"method":"initialize"})").reply);
  EXPECT_TRUE(initialized.contains("result")) << initialized.dump();
  for (const char* name : {"search", "describe", "execute"}) {
    EXPECT_EQ(Call(**with_load, name, {{"script", "file_read"}, {"query", "leer"}}),
              (Json{{"ok", false}, {"error", reason}}))
        << name;
  }
  EXPECT_EQ((*with_load)->ScriptCount(), 0u);
  // The template tools do not depend on the library copy and keep working.
  EXPECT_EQ(Call(**with_load, "plantillas_lista", Json::object())["ok"], true);
}

// The background instance's wiring may fetch the code index program; the
// stdio wiring never does.
class WireProvisioningTest : public ::testing::Test {
 protected:
  // Publishes a fake program as a release: an archive holding a script, and a checksum file that
  // matches it. Needs server_ to be already constructed, which the member order guarantees.
  WireProvisioningTest() {
    const std::string asset = cbm::ReleaseAssetNames().at(0);
    // The fake program appends its arguments to the calls file, one line per invocation, so the
    // test can see both how it was called and how often.
    const std::string body = "echo \"$@\" >> '" + (temp_ / "calls").string() + "'";
    const std::string digest =
        server_.PublishArchive(asset, Json{{"format", asset.ends_with(".zip") ? "zip" : "tar.gz"},
                                           {"entries", Json::array({{{"name", "codebase-memory-mcp"},
                                                                     {"data", FakeProgramScript(0, "0.12.1", body)},
                                                                     {"mode", 0755}}})}});
    // Digest, two spaces and file name: the line layout that the sha256sum family of tools prints.
    server_.PublishText("checksums.txt", digest + "  " + asset + "\n");
  }

  TempDir temp_;
  ReleaseServer server_{temp_.path()};
  ScopedEnv data_{"NEXADEL_DATA_DIR", (temp_.path() / "data").c_str()};
  ScopedEnv library_{"NEXADEL_LIBRARY", (temp_.path() / "library").c_str()};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
  // Declared after server_ because it needs the server's address.
  ScopedEnv location_{"NEXADEL_CBM_RELEASE_URL", server_.release_url().c_str()};
};

TEST_F(WireProvisioningTest, ServeFetchesAMissingCodeIndexProgramAndIndexesWithIt) {
  // A program already on PATH would mean that nothing is missing, so there would be no download to
  // observe.
  if (platform::FindProgram("codebase-memory-mcp")) GTEST_SKIP() << "a code index program is on PATH here";
  auto stack = Wire(true);
  ASSERT_TRUE(stack) << stack.error();
  // The download and the indexing go on after Wire returns, so the test polls for the calls file:
  // 2000 waits of 10 ms, about 20 seconds at most.
  for (int i = 0; i < 2000 && !fs::exists(temp_ / "calls"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Destroys the Stack held by the result, so the checks below look at what it left behind and not
  // at work in progress.
  stack->reset();
  // Two requests for the two published files, the archive and the checksums.
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_TRUE(fs::exists(temp_ / "data" / "codebase-memory-mcp"));
  EXPECT_EQ(ReadTestFile(temp_ / "calls"), "cli --json index_repository\n");
}

TEST_F(WireProvisioningTest, StdioNeverFetches) {
  if (platform::FindProgram("codebase-memory-mcp")) GTEST_SKIP() << "a code index program is on PATH here";
  {
    // The stack is destroyed at the end of this block, so the checks cover its whole lifetime and
    // not just the moment after wiring.
    auto stack = Wire(false);
    ASSERT_TRUE(stack) << stack.error();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fs::exists(temp_ / "data" / "codebase-memory-mcp"));
}

}  // namespace
}  // namespace nexadel::app
