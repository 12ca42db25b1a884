/*
 * Runs the describe tool over a small catalog of manifests written to a temporary folder. A script
 * name is trimmed and looked up without regard to case; a match gives the manifest's contract, to
 * which the code index adds its status and, where it can, its findings. Each test sets up a fake
 * index with a fixed status and, where needed, an answer or a failure, then checks the JSON reply,
 * the log lines or the calls the index received. Trouble in the index shows up as a warning in a
 * reply that is still ok.
 */
#include "describe/tool.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "search/fake_code_index.h"
#include "support/temp_dir.h"

namespace nexadel::describe {
namespace {

using ::testing::ElementsAre;
using testing::CapturedLog;
using testing::FakeCodeIndex;
using testing::TempDir;
using testing::WriteTestFile;

class DescribeToolTest : public ::testing::Test {
 protected:
  // The three manifests differ in what the tests need: one has parameters, one has regex
  // characters in its folder and capitals in its name, and one lies at the root. They must be
  // written before Load reads the folder.
  void SetUp() override {
    WriteTestFile(dir / "database/db_query/manifest.json",
                  R"({"name":"db_query","description":"Consulta SQL","language":"python","entry":"db_query.py",)"
                  R"("parameters":{"type":"object","properties":{"sql":{"type":"string"}},"required":["sql"]}})");
    WriteTestFile(dir / "odd.dir+x/tool/manifest.json",
                  R"({"name":"Odd_Tool","description":"","language":"bash","entry":"run.sh"})");
    WriteTestFile(dir / "manifest.json", R"({"name":"at_root","language":"python","entry":"main.py"})");
    catalog = catalog::Load(dir.path());
  }

  TempDir dir;
  catalog::ScriptCatalog catalog;
};

TEST_F(DescribeToolTest, ReturnsTheContractOfTheScriptNamedInAnyCase) {
  FakeCodeIndex index("missing");
  CapturedLog log;
  const Json reply = DescribeTool(catalog, index).Run({{"script", "  DB_query \t"}});
  EXPECT_EQ(reply, (Json{{"ok", true},
                         {"scriptName", "db_query"},
                         {"description", "Consulta SQL"},
                         {"language", "python"},
                         {"entry", "db_query.py"},
                         {"relativePath", "database/db_query/db_query.py"},
                         {"parameters", Json::parse(R"({"type":"object","properties":{"sql":{"type":"string"}},)"
                                                    R"("required":["sql"]})")},
                         {"cbmStatus", "missing"}}));
  // An index whose status is "missing" is not asked at all; the reply just passes the status on.
  EXPECT_TRUE(index.Calls().empty());
  EXPECT_THAT(log.Lines(), ElementsAre("describir script antes", "describir script despues resultado=db_query"));
}

TEST_F(DescribeToolTest, ManifestWithoutParametersGivesNull) {
  CapturedLog log;
  FakeCodeIndex index("missing");
  const Json reply = DescribeTool(catalog, index).Run({{"script", "odd_tool"}});
  // The key has to be there with a null value, which is_null alone wouldn't tell apart from a
  // missing key as clearly.
  ASSERT_TRUE(reply.contains("parameters"));
  EXPECT_TRUE(reply.at("parameters").is_null());
  EXPECT_EQ(reply.at("scriptName"), "Odd_Tool");
}

TEST_F(DescribeToolTest, AsksTheCodeIndexAboutTheScriptFolder) {
  CapturedLog log;
  struct Case {
    std::string script;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"db_query", "database"},
      {"odd_tool", "odd\\.dir\\+x"},
      {"at_root", ""},
  };
  // The filter is the folder above the script's own, escaped for use in a regex: odd.dir+x/tool
  // gives odd\.dir\+x. A script at the root has no such folder and gets an empty filter.
  for (const Case& c : cases) {
    FakeCodeIndex index("ready", "/lib");
    const Json found{{"results", {{{"file", "database/db_query/db_query.py"}}}}};
    index.AnswerWith(found);
    const Json reply = DescribeTool(catalog, index).Run({{"script", c.script}});
    EXPECT_EQ(reply.at("cbmStatus"), "ready");
    EXPECT_EQ(reply.at("cbm"), found);
    EXPECT_FALSE(reply.contains("cbmWarning"));
    ASSERT_EQ(index.Calls().size(), 1u);
    // The index is asked for the name as the manifest spells it: the request "odd_tool" becomes
    // "Odd_Tool".
    EXPECT_EQ(index.Calls()[0].pattern, reply.at("scriptName"));
    EXPECT_EQ(index.Calls()[0].path_filter, c.filter);
    EXPECT_EQ(index.Calls()[0].limit, 5);
  }
}

TEST_F(DescribeToolTest, CodeIndexTroubleIsAWarningNotAFailure) {
  CapturedLog log;
  FakeCodeIndex indexing("indexing");
  indexing.FailWith(ErrorKind::kBusy, "indexando");
  Json reply = DescribeTool(catalog, indexing).Run({{"script", "db_query"}});
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("cbmStatus"), "indexing");
  EXPECT_EQ(reply.at("cbmWarning"), "indexando");
  EXPECT_FALSE(reply.contains("cbm"));

  FakeCodeIndex failed("error", "CBM cli index_repository: roto");
  // The status text and the failed call carry different messages, which shows that the warning is
  // taken from the call.
  failed.FailWith(ErrorKind::kUnavailable, "CBM cli search_code: roto");
  reply = DescribeTool(catalog, failed).Run({{"script", "db_query"}});
  EXPECT_EQ(reply.at("cbmStatus"), "error");
  EXPECT_EQ(reply.at("cbmWarning"), "CBM cli search_code: roto");

  FakeCodeIndex empty("ready");
  // A null answer is no failure: the reply then has neither findings nor a warning.
  empty.AnswerWith(nullptr);
  reply = DescribeTool(catalog, empty).Run({{"script", "db_query"}});
  EXPECT_FALSE(reply.contains("cbm"));
  EXPECT_FALSE(reply.contains("cbmWarning"));
}

TEST_F(DescribeToolTest, UnknownScriptListsEveryName) {
  FakeCodeIndex index("ready");
  CapturedLog log;
  const Json reply = DescribeTool(catalog, index).Run({{"script", " nada "}});
  // The name in the error is trimmed. The list is in byte order, so the capital O comes before the
  // small letters.
  EXPECT_EQ(reply, (Json{{"ok", false},
                         {"error", "script no encontrado: nada"},
                         {"scriptNames", {"Odd_Tool", "at_root", "db_query"}}}));
  EXPECT_THAT(log.Lines(), ElementsAre("describir script antes", "describir script despues error=no encontrado: nada"));
  EXPECT_TRUE(index.Calls().empty());
}

TEST_F(DescribeToolTest, MissingOrBlankScriptIsRequired) {
  FakeCodeIndex index("ready");
  // A number as the script and null in place of the arguments are treated like a missing name. The
  // log is captured anew in each round, so it holds the lines of one call.
  for (const Json& arguments : {Json::object(), Json{{"script", "   "}}, Json{{"script", 7}}, Json(nullptr)}) {
    CapturedLog log;
    EXPECT_EQ(DescribeTool(catalog, index).Run(arguments), (Json{{"ok", false}, {"error", "script es requerido"}}));
    EXPECT_THAT(log.Lines(), ElementsAre("describir script antes", "describir script despues error=script vacío"));
  }
}

TEST(QuoteRegexMeta, EscapesEverySpecialCharacter) {
  EXPECT_EQ(QuoteRegexMeta("files"), "files");
  // Each of the fourteen special characters gets one backslash, the backslash itself included.
  EXPECT_EQ(QuoteRegexMeta(R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o)"), R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o)");
  // Hyphen, underscore and letters outside ASCII have no special meaning here and pass unchanged.
  EXPECT_EQ(QuoteRegexMeta("carpeta-ñ_1"), "carpeta-ñ_1");
}

}  // namespace
}  // namespace nexadel::describe
