// The search and describe tools against the real code index client, which drives
// a stand-in program answering with outputs recorded from the real one.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "cbm/client.h"
#include "describe/tool.h"
#include "search/tool.h"
#include "support/temp_dir.h"

namespace nexadel::search {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// Tests choose a recorded answer by pointing a FAKE_CBM_..._FIXTURE variable at an entry under
// this folder.
const fs::path kRecorded = fs::path(NEXADEL_SOURCE_DIR) / "tests/cbm/fixtures/code-index-cli";

// Keeps the reply's order, so the ElementsAre checks below test the ranking as well as the scores.
// A result lacking one of the three keys makes at() throw, which fails the test.
std::vector<std::tuple<std::string, double, std::string>> Results(const Json& reply) {
  std::vector<std::tuple<std::string, double, std::string>> results;
  for (const Json& item : reply.at("results")) {
    results.emplace_back(item.at("scriptName"), item.at("score"), item.at("matchSource"));
  }
  return results;
}

// Expects one JSON object per line, oldest call first. A record file that doesn't exist gives an
// empty list, so "no call was made" shows up as a size of 0.
std::vector<Json> RecordedCalls(const fs::path& record) {
  std::vector<Json> calls;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
  return calls;
}

class SearchWithCodeIndexTest : public ::testing::Test {
 protected:
  // The order matters: the scripts must be on disk before the catalog is loaded, and the program
  // file must exist before its permissions are changed.
  void SetUp() override {
    // The sample library the recorded outputs were taken from, plus a neighbour.
    AddScript("files/file_copy", "file_copy", "Copia un archivo", "def copy_file(src, dst):\n    pass\n");
    // Shares "archivo" in its description with file_copy and not with db_query, which is why the
    // "archivo" searches below expect exactly two local matches.
    AddScript("files/file_move", "file_move", "Mueve un archivo", "def move_file(a, b):\n    pass\n");
    // Nothing in this script contains "dst", so when a search for "dst" returns it, the hit can
    // only have come from the code index.
    AddScript("database/db_query", "db_query", "Consulta SQL", "def backup_rows(rows):\n    pass\n");
    catalog = catalog::Load(dir / "library");

    program = dir / "cbm";
    // The exec replaces the shell with Python, so the process the client started is the one that
    // answers, and "$@" hands over the arguments with their word boundaries intact.
    WriteTestFile(program, "#!/bin/sh\nexec python3 '" + std::string(NEXADEL_SOURCE_DIR) +
                               "/tests/cbm/fixtures/fake_cbm.py' \"$@\"\n");
    // The client starts this file as a program, so it needs the execute bit.
    fs::permissions(program, fs::perms(0755));
  }

  // The manifest is pasted together without JSON escaping, so name and description must not hold
  // quotes or backslashes. The source goes to <name>.py, the file the manifest gives as its entry.
  void AddScript(const std::string& folder, const std::string& name, const std::string& description,
                 const std::string& source) {
    const fs::path base = dir / "library" / folder;
    WriteTestFile(base / "manifest.json", R"({"name":")" + name + R"(","description":")" + description +
                                              R"(","language":"python","entry":")" + name + R"(.py"})");
    WriteTestFile(base / (name + ".py"), source);
  }

  // The two folders lie inside the test's own folder, so no test sees what another one's client
  // left there.
  cbm::Client MakeClient() { return cbm::Client(program, dir / "installed", dir / "cache", "nexadel", "fast"); }

  // Declared first and therefore destroyed last, after the members that were filled from it.
  TempDir dir;
  catalog::ScriptCatalog catalog;
  fs::path program;
};

// Goes through index, search and describe with one client. The record file grows by one line per
// search_code call, so its length shows which tool sent what.
TEST_F(SearchWithCodeIndexTest, CompactTableHitsScoreSearchesAndShowInDescribe) {
  // The variables and the log capture are declared before the client, so they are destroyed after
  // it and stay in force for as long as it lives.
  ScopedEnv index_fixture("FAKE_CBM_INDEX_REPOSITORY_FIXTURE", (kRecorded / "index1").c_str());
  ScopedEnv record("FAKE_CBM_SEARCH_CODE_RECORD", (dir / "calls.jsonl").c_str());
  CapturedLog log;
  cbm::Client client = MakeClient();
  client.StartIndex(dir / "library", false);
  // Without this wait the search could still meet the "indexing" status and return local matches
  // only.
  client.WaitForIndex();
  ASSERT_EQ(cbm::StatusText(client.Status().status), "ready");

  // Held by pointer so that the variable can be given back halfway through the test and set anew
  // for describe.
  auto search_fixture = std::make_unique<ScopedEnv>("FAKE_CBM_SEARCH_CODE_FIXTURE", (kRecorded / "search_dst").c_str());
  const Json reply = SearchTool(catalog, client).Run({{"query", "dst"}});
  EXPECT_EQ(reply.at("cbmStatus"), "ready");
  EXPECT_FALSE(reply.contains("cbmWarning"));
  // file_copy: "dst" in its source (1) plus its file's table row (2).
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_copy", 3.0, "local+cbm"}, std::tuple{"db_query", 2.0, "cbm"}));

  // Indexing has also run the program by now, but this record holds search_code calls only, hence
  // a single entry.
  const std::vector<Json> calls = RecordedCalls(dir / "calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("argv"), Json::array({"cli", "--json", "search_code"}));
  // The record stores the call's input as a string inside its own JSON, so it is parsed a second
  // time. Comparing parsed values makes spacing irrelevant.
  EXPECT_EQ(Json::parse(calls[0].at("stdin").get<std::string>()),
            (Json{{"pattern", "dst"}, {"project", "nexadel"}, {"mode", "compact"}, {"regex", false}, {"limit", 8}}));

  // describe passes the program's answer on unchanged: here the table as text.
  search_fixture.reset();
  // The old object had to be reset first. Assigning directly would build the new one, then destroy
  // the old one, whose destructor would unset the variable the new one had just set.
  search_fixture = std::make_unique<ScopedEnv>("FAKE_CBM_SEARCH_CODE_FIXTURE", (kRecorded / "search_dst_pf").c_str());
  // The upper-case name checks that the lookup ignores case; the pattern sent further down is the
  // catalog's own spelling, "db_query".
  const Json described = describe::DescribeTool(catalog, client).Run({{"script", "DB_QUERY"}});
  EXPECT_EQ(described.at("cbmStatus"), "ready");
  ASSERT_TRUE(described.contains("cbm"));
  EXPECT_THAT(described.at("cbm").at("text").get<std::string>(), HasSubstr("database/db_query/db_query.py"));
  // Stops the test here if the second call is absent, since the next line reads entry 1.
  ASSERT_EQ(RecordedCalls(dir / "calls.jsonl").size(), 2u);
  const Json sent = Json::parse(RecordedCalls(dir / "calls.jsonl")[1].at("stdin").get<std::string>());
  EXPECT_EQ(sent.at("pattern"), "db_query");
  // For database/db_query the filter is the folder above the script's own, not the full path.
  EXPECT_EQ(sent.at("path_filter"), "database");
  EXPECT_EQ(sent.at("limit"), 5);
}

TEST_F(SearchWithCodeIndexTest, WhileIndexingSearchesStayLocal) {
  // The gate file doesn't exist yet, so the index run stays unfinished until the test writes it at
  // the end.
  ScopedEnv gate("FAKE_CBM_INDEX_REPOSITORY_GATE", (dir / "gate").c_str());
  ScopedEnv index_fixture("FAKE_CBM_INDEX_REPOSITORY_FIXTURE", (kRecorded / "index1").c_str());
  // This record serves as a start signal: its appearance proves that the program is running.
  ScopedEnv record("FAKE_CBM_INDEX_REPOSITORY_RECORD", (dir / "index-started").c_str());
  CapturedLog log;
  cbm::Client client = MakeClient();
  client.StartIndex(dir / "library", false);
  // Once the program has started, the index run holds it until the gate opens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline keeps a program that never starts from hanging the test; the assertion after the
  // loop then reports it.
  while (!fs::exists(dir / "index-started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(dir / "index-started"));

  Json reply = SearchTool(catalog, client).Run({{"query", "archivo"}});
  EXPECT_EQ(reply.at("cbmStatus"), "indexing");
  EXPECT_FALSE(reply.contains("cbmWarning"));
  // Both scripts score 4, so this also fixes the order of equal scores: file_copy before
  // file_move.
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_copy", 4.0, "local"}, std::tuple{"file_move", 4.0, "local"}));

  reply = describe::DescribeTool(catalog, client).Run({{"script", "file_copy"}});
  EXPECT_EQ(reply.at("cbmStatus"), "indexing");
  // Unlike search, which leaves the warning out while indexing, describe gives one.
  EXPECT_EQ(reply.at("cbmWarning"), "indexando");

  // The gate has to open before the wait, or the test would be waiting for a run that it is itself
  // holding back. An empty file is enough.
  WriteTestFile(dir / "gate", "");
  client.WaitForIndex();
}

// A failed index must not fail the search: the local matches still come back with "ok" true, and
// the reason travels in the warning.
TEST_F(SearchWithCodeIndexTest, FailedIndexRunIsReportedAsTheWarning) {
  ScopedEnv index_fixture("FAKE_CBM_INDEX_REPOSITORY_FIXTURE", (kRecorded / "badtool").c_str());
  ScopedEnv search_fixture("FAKE_CBM_SEARCH_CODE_FIXTURE", (kRecorded / "search_noindex").c_str());
  CapturedLog log;
  cbm::Client client = MakeClient();
  client.StartIndex(dir / "library", false);
  client.WaitForIndex();
  // Kept so that the warning can be compared with the client's own detail text instead of a copy
  // of its wording.
  const cbm::StatusReport status = client.Status();
  ASSERT_EQ(cbm::StatusText(status.status), "error");

  const Json reply = SearchTool(catalog, client).Run({{"query", "archivo"}});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("cbmStatus"), "error");
  EXPECT_EQ(reply.at("cbmWarning"), status.detail);
  // file_copy and file_move, the two whose descriptions contain "archivo".
  EXPECT_EQ(reply.at("count"), 2);
}

// With an empty program path, starting and awaiting the index must still return. The search then
// answers from the catalog alone and, in contrast to a failed index, without a warning.
TEST_F(SearchWithCodeIndexTest, WithoutAProgramTheStatusIsMissing) {
  CapturedLog log;
  cbm::Client client("", dir / "installed", dir / "cache", "nexadel", "fast");
  client.StartIndex(dir / "library", false);
  client.WaitForIndex();
  const Json reply = SearchTool(catalog, client).Run({{"query", "archivo"}});
  EXPECT_EQ(reply.at("cbmStatus"), "missing");
  EXPECT_FALSE(reply.contains("cbmWarning"));
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_copy", 4.0, "local"}, std::tuple{"file_move", 4.0, "local"}));
}

}  // namespace
}  // namespace nexadel::search
