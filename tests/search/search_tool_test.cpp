/*
 * Checks the JSON reply of the script search, in which matches from a small catalog are merged
 * with files named by a fake code index, then scored, sorted and cut to the limit. A test sets the
 * fake's status and outcome first, runs the tool, and then reads the reply, the searches the fake
 * recorded and the log lines. Bad arguments have to end the run before the index is asked.
 */
#include "search/tool.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "search/fake_code_index.h"
#include "support/temp_dir.h"

namespace nexadel::search {
namespace {

using ::testing::ElementsAre;
using testing::CapturedLog;
using testing::FakeCodeIndex;
using testing::TempDir;
using testing::WriteTestFile;

// The manifest is joined as plain text without escaping, so a name or description must not hold
// quotes or backslashes. The entry is main.py, which gives results their relativePath of folder
// plus "/main.py".
void AddScript(const TempDir& dir, const std::string& folder, const std::string& name, const std::string& description,
               const std::string& source = "") {
  WriteTestFile(dir / (folder + "/manifest.json"), R"({"name":")" + name + R"(","description":")" + description +
                                                       R"(","language":"python","entry":"main.py"})");
  WriteTestFile(dir / (folder + "/main.py"), source);
}

// (scriptName, score, matchSource) of every result, in order.
std::vector<std::tuple<std::string, double, std::string>> Results(const Json& reply) {
  // A missing key makes at() throw, which fails the test instead of giving a shorter list. Scores
  // are compared exactly; that works because the expected ones are whole numbers a double holds
  // without rounding.
  std::vector<std::tuple<std::string, double, std::string>> results;
  for (const Json& item : reply.at("results")) {
    results.emplace_back(item.at("scriptName"), item.at("score"), item.at("matchSource"));
  }
  return results;
}

class SearchToolTest : public ::testing::Test {
 protected:
  // "archivo" appears in two descriptions and "SQL" in two others, while system_info has neither,
  // so with those queries it can enter the results only through the code index.
  void SetUp() override {
    AddScript(dir, "files/file_copy", "file_copy", "Copia un archivo", "import shutil");
    AddScript(dir, "files/file_move", "file_move", "Mueve un archivo");
    AddScript(dir, "database/db_query", "db_query", "Consulta SQL");
    AddScript(dir, "database/db_execute", "db_execute", "Ejecuta SQL");
    AddScript(dir, "system/system_info", "system_info", "Datos del equipo");
    // Loaded last, once the files exist. The name before "::" is looked up among namespaces and
    // types, so the member called catalog does not hide the namespace.
    catalog = catalog::Load(dir.path());
  }

  Json Run(FakeCodeIndex& index, const Json& arguments) { return SearchTool(catalog, index).Run(arguments); }

  TempDir dir;
  catalog::ScriptCatalog catalog;
};

TEST_F(SearchToolTest, WithoutCodeIndexReturnsLocalResultsAndMissingStatus) {
  FakeCodeIndex index("missing");
  CapturedLog log;
  // The blanks around the query are trimmed before use, and the reply repeats the trimmed text.
  const Json reply = Run(index, {{"query", "  archivo  "}});

  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("query"), "archivo");
  EXPECT_EQ(reply.at("count"), 2);
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_copy", 4.0, "local"}, std::tuple{"file_move", 4.0, "local"}));
  EXPECT_EQ(reply.at("results")[0],
            (Json{{"scriptName", "file_copy"}, {"description", "Copia un archivo"}, {"language", "python"},
                  {"relativePath", "files/file_copy/main.py"}, {"score", 4.0}, {"matchSource", "local"}}));
  EXPECT_EQ(reply.at("cbmStatus"), "missing");
  EXPECT_FALSE(reply.contains("cbmWarning"));
  // With status "missing" the index is not searched at all.
  EXPECT_TRUE(index.Calls().empty());
  EXPECT_THAT(log.Lines(), ElementsAre("buscar scripts antes", "buscar scripts despues resultado=count=2"));
}

TEST_F(SearchToolTest, CodeIndexFilesAddToTheScriptsThatHoldThem) {
  FakeCodeIndex index("ready", "/lib");
  // Paths come as objects, as bare strings and with backslashes. The expected scores fit 2 for a
  // path in an object and 1 for a bare string: db_query gets 1 + 1 from two files, system_info 1 +
  // 1 from one path in both lists. "elsewhere/x.py" lies in no script's folder and adds nothing.
  index.AnswerWith({{"results",
                     {{{"file", "files/file_move/file_move.py"}},
                      "database/db_query/db_query.py",
                      "database\\db_query\\helper.py",
                      "system/system_info/info.py",
                      "elsewhere/x.py"}},
                    {"files", {"system/system_info/info.py"}}});
  const Json reply = Run(index, {{"query", "archivo"}});

  EXPECT_EQ(reply.at("cbmStatus"), "ready");
  EXPECT_FALSE(reply.contains("cbmWarning"));
  // file_move: 4 local + 2; db_query: two files, the second marks it local+cbm;
  // system_info: one path listed twice, found by the code index alone.
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_move", 6.0, "local+cbm"},
                                          std::tuple{"file_copy", 4.0, "local"},
                                          std::tuple{"db_query", 2.0, "local+cbm"},
                                          std::tuple{"system_info", 2.0, "cbm"}));
  ASSERT_EQ(index.Calls().size(), 1u);
  EXPECT_EQ(index.Calls()[0].pattern, "archivo");
  EXPECT_EQ(index.Calls()[0].path_filter, "");
  // Without a limit in the arguments, the default of 8 is also what the index is asked for.
  EXPECT_EQ(index.Calls()[0].limit, 8);
}

TEST_F(SearchToolTest, CodeHitsCountBeforeTheCutAndCanPushOutLocalHits) {
  FakeCodeIndex index("ready");
  // Each entry names its file under a different key, and all three have to be understood.
  index.AnswerWith({{"results", {{{"path", "system/system_info/a.py"}}, {{"rel_path", "system/system_info/b.py"}},
                                 {{"file_path", "system/system_info/c.py"}}}}});
  const Json reply = Run(index, {{"query", "archivo"}, {"limit", 1}});
  // Three objects at 2 points give 6, above the 4 of the local matches. Cutting to one result
  // before adding the code hits would have left file_copy here. The source says "local+cbm"
  // because more than one file was found, not because the query matched locally.
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"system_info", 6.0, "local+cbm"}));
  EXPECT_EQ(index.Calls().at(0).limit, 1);
}

TEST_F(SearchToolTest, ExactNameKeepsItsScoreAndCodeHitsMayFollow) {
  FakeCodeIndex index("ready");
  index.AnswerWith({{"files", {"files/file_copy/main.py", "database/db_execute/main.py"}}});
  const Json reply = Run(index, {{"query", "FILE_COPY"}});
  // The exact name, matched in any case, is worth 1e9, and the bare path adds 1. file_move is
  // absent although it shares a word with the query, so an exact name is the sole local match.
  EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"file_copy", 1e9 + 1, "local+cbm"},
                                          std::tuple{"db_execute", 1.0, "cbm"}));
}

TEST_F(SearchToolTest, CodeIndexOutcomesGiveStatusAndWarning) {
  struct Case {
    std::string status;
    std::string detail;
    std::string error;  // empty: the search succeeds with no files
    ErrorKind kind;     // of the error
    std::string want_status;
    std::string want_warning;
  };
  // A successful search gives "ready" whatever the status was, and a busy error gives "indexing"
  // without a warning. Other errors keep the status: "indexing" stays silent, "ready" warns with
  // the search error, and "error" prefers its own detail, falling back to the search error when
  // that is empty.
  const std::vector<Case> cases = {
      {"indexing", "", "indexando", ErrorKind::kBusy, "indexing", ""},
      {"ready", "/lib", "indexando", ErrorKind::kBusy, "indexing", ""},
      {"indexing", "/lib", "CBM cli search_code: boom", ErrorKind::kUnavailable, "indexing", ""},
      {"ready", "/lib", "CBM cli search_code: boom", ErrorKind::kUnavailable, "ready", "CBM cli search_code: boom"},
      {"error", "CBM cli index_repository: no index", "CBM cli search_code: boom", ErrorKind::kUnavailable, "error",
       "CBM cli index_repository: no index"},
      {"error", "", "CBM cli search_code: boom", ErrorKind::kUnavailable, "error", "CBM cli search_code: boom"},
      {"indexing", "", "", ErrorKind::kUnavailable, "ready", ""},
      {"error", "broken", "", ErrorKind::kUnavailable, "ready", ""},
      // The kind decides, not the text: another busy text still means "indexing".
      {"ready", "/lib", "ocupado", ErrorKind::kBusy, "indexing", ""},
      {"ready", "/lib", "indexando", ErrorKind::kTimeout, "ready", "indexando"},
  };
  for (const Case& c : cases) {
    FakeCodeIndex index(c.status, c.detail);
    // Left alone, the fake answers with an empty object, which is a successful search without
    // files.
    if (!c.error.empty()) index.FailWith(c.kind, c.error);
    const Json reply = Run(index, {{"query", "sql"}});
    SCOPED_TRACE(c.status + " / " + c.error);
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("cbmStatus"), c.want_status);
    if (c.want_warning.empty()) {
      EXPECT_FALSE(reply.contains("cbmWarning"));
    } else {
      // The default turns a missing key into a plain mismatch instead of an exception.
      EXPECT_EQ(reply.value("cbmWarning", ""), c.want_warning);
    }
    // The local results are the same in every case, so a failing index does not cost any.
    // db_execute comes first although it was added after db_query: equal scores follow name order.
    EXPECT_THAT(Results(reply), ElementsAre(std::tuple{"db_execute", 4.0, "local"}, std::tuple{"db_query", 4.0, "local"}));
  }
}

TEST_F(SearchToolTest, QueryOfOnlyStopWordsFindsNothing) {
  FakeCodeIndex index("missing");
  // Not blank, so this is a valid query with zero results, unlike the blank one in the next test.
  const Json reply = Run(index, {{"query", "de la y"}});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("count"), 0);
  EXPECT_EQ(reply.at("results"), Json::array());
}

TEST_F(SearchToolTest, MissingOrBlankQueryIsAnError) {
  FakeCodeIndex index("ready");
  // The last case passes null as the whole arguments value, so the tool cannot assume an object.
  for (const Json& arguments : {Json::object(), Json{{"query", " \t"}}, Json{{"query", 5}}, Json{{"query", nullptr}},
                                Json(nullptr)}) {
    // A new log for each round, so that lines from earlier rounds do not mix in.
    CapturedLog log;
    EXPECT_EQ(Run(index, arguments), (Json{{"ok", false}, {"error", "query es requerido"}})) << arguments;
    // The log gives "query vacío" while the reply says "query es requerido"; the two texts are
    // separate.
    EXPECT_THAT(log.Lines(), ElementsAre("buscar scripts antes", "buscar scripts despues error=query vacío"));
  }
  // The fake is shared by all rounds, so one check covers them all.
  EXPECT_TRUE(index.Calls().empty());
}

TEST(SearchToolLimit, CutsClampsAndRejectsLimits) {
  TempDir dir;
  // More scripts than the maximum of 20, so a count of 20 comes from the clamp and not from
  // running out of matches.
  for (int i = 0; i < 25; ++i) {
    const std::string name = "tarea_" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    AddScript(dir, "tareas/" + name, name, "Una tarea");
  }
  const catalog::ScriptCatalog catalog = catalog::Load(dir.path());
  struct Case {
    Json limit;  // discarded: the key is absent
    int count;
    std::string error;
  };
  // Fractions are cut toward zero: 2.9 gives 2, while 0.5 and -0.5 give 0, which means the default
  // of 8, and -3.7 gives -3, which is refused. 1e300 and 18446744073709551615 do not fit an int,
  // so they have to be clamped to 20 before any narrowing; the latter could otherwise turn into
  // -1.
  const std::vector<Case> cases = {
      {Json(Json::value_t::discarded), 8, ""},
      {nullptr, 8, ""},
      {0, 8, ""},
      {2.9, 2, ""},
      {0.5, 8, ""},
      {-0.5, 8, ""},
      {7, 7, ""},
      {20, 20, ""},
      {25, 20, ""},
      {1e300, 20, ""},
      {18446744073709551615ull, 20, ""},
      {-1, 0, "limit debe ser mayor que 0"},
      {-3.7, 0, "limit debe ser mayor que 0"},
      {"5", 0, "limit debe ser un entero"},
      {true, 0, "limit debe ser un entero"},
      {Json::array({5}), 0, "limit debe ser un entero"},
      {Json{{"n", 5}}, 0, "limit debe ser un entero"},
  };
  for (const Case& c : cases) {
    FakeCodeIndex index("ready");
    Json arguments{{"query", "tarea"}};
    // A discarded value leaves the key out, which keeps that case apart from the next one, where
    // the key is present and null.
    if (!c.limit.is_discarded()) arguments["limit"] = c.limit;
    CapturedLog log;
    const Json reply = SearchTool(catalog, index).Run(arguments);
    SCOPED_TRACE(arguments.dump());
    if (c.error.empty()) {
      EXPECT_EQ(reply.at("count"), c.count);
      EXPECT_EQ(reply.at("results").size(), static_cast<std::size_t>(c.count));
      ASSERT_EQ(index.Calls().size(), 1u);
      // The index receives the limit after clamping: 25 reaches it as 20.
      EXPECT_EQ(index.Calls()[0].limit, c.count);
    } else {
      EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}}));
      EXPECT_THAT(log.Lines(), ElementsAre("buscar scripts antes", "buscar scripts despues error=" + c.error));
      EXPECT_TRUE(index.Calls().empty());
    }
  }
}

}  // namespace
}  // namespace nexadel::search
