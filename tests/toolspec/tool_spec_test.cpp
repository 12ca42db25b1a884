/*
 * Loads tool specifications, the JSON files with a name, a description and arguments, and checks
 * which sets of them are accepted. LoadNamed reads a given list of files from a tree, which is
 * either the embedded one or a folder on disk wrapped by MakeDiskTree, and returns the tools in
 * list order or a single error. LoadPlantillas supplies the remaining embedded tools, and
 * DirectoryBeside picks the folder on disk to read. The disk tests write their files into a
 * temporary folder first, because loading works on what is there at the call.
 */
#include "toolspec/tool_spec.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nexadel::toolspec {
namespace {
using testing::TempDir;
using testing::WriteTestFile;

// The disk trees are rooted at the folder itself, so these names lack the "tools/" prefix that the
// embedded tree needs. The order matters too: index 0 of a loaded result is search.
const std::vector<std::string> kCoreFiles = {"search.json", "describe.json", "execute.json"};

std::string Spec(const std::string& name) {
  return R"({"name":")" + name + R"(","description":"d","arguments":{"type":"object"}})";
}

TEST(ToolSpecTest, EmbeddedSpecificationsGiveSevenToolsInOrder) {
  auto core = LoadNamed(EmbeddedTree(), {"tools/search.json", "tools/describe.json", "tools/execute.json"});
  ASSERT_TRUE(core.has_value()) << core.error();
  auto plantillas = LoadPlantillas(EmbeddedTree());
  ASSERT_TRUE(plantillas.has_value()) << plantillas.error();
  std::vector<std::string> names;
  for (const auto& spec : *core) names.push_back(spec.Name);
  for (const auto& spec : *plantillas) names.push_back(spec.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "describe", "execute", "plantillas_lista",
                                             "plantillas_describir", "plantillas_instalar", "plantillas_ejecutar"}));
  EXPECT_EQ((*core)[0].Arguments["required"], Json::array({"query"}));
  EXPECT_EQ((*core)[2].Arguments["properties"]["arguments"]["additionalProperties"], true);
  EXPECT_EQ((*plantillas)[0].Arguments, (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST(ToolSpecTest, OnDiskSpecificationErrors) {
  struct Case {
    std::string search, describe, execute;
    std::string error;
  };
  // One character over the limit, while name63 sits exactly on it. The 63 character name therefore
  // passes the length check and fails only later, because no tool called execute is left.
  const std::string long_name(64, 'x');
  const std::string name63(63, 'y');
  const std::vector<Case> cases = {
      {Spec("buscar"), Spec("describe"), Spec("execute"), "falta la tool search"},
      {Spec("search"), Spec("search"), Spec("execute"), "tool duplicada: search"},
      {Spec("search"), R"({"name":"describe"})", Spec("execute"), "describe.json no tiene name y arguments"},
      {Spec("search"), R"({"name":"","arguments":{}})", Spec("execute"), "describe.json no tiene name y arguments"},
      {Spec("search"), Spec("describe"), Spec(long_name), "tool " + long_name + " supera 63 caracteres"},
      {Spec("search"), Spec("describe"), Spec(name63), "falta la tool execute"},
      {Spec("search"), "{no es json", Spec("execute"), "describe.json: JSON inválido"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no file of the case before can satisfy the loader.
    TempDir dir;
    WriteTestFile(dir / "search.json", c.search);
    WriteTestFile(dir / "describe.json", c.describe);
    WriteTestFile(dir / "execute.json", c.execute);
    auto loaded = LoadNamed(*MakeDiskTree(dir.path()), kCoreFiles);
    ASSERT_FALSE(loaded.has_value()) << c.error;
    EXPECT_EQ(loaded.error().message, c.error);
  }
}

TEST(ToolSpecTest, OnDiskFilesMayChangeDescriptionsButNotTheToolSet) {
  TempDir dir;
  // The unknown member "extra" must be ignored, and the changed description must reach the result
  // instead of the embedded text.
  WriteTestFile(dir / "search.json", R"({"name":"search","description":"otra","arguments":{"type":"object"},"extra":1})");
  WriteTestFile(dir / "describe.json", Spec("describe"));
  WriteTestFile(dir / "execute.json", Spec("execute"));
  auto loaded = LoadNamed(*MakeDiskTree(dir.path()), kCoreFiles);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)[0].Description, "otra");
}

TEST(ToolSpecTest, MissingFileGivesTheOpenError) {
  TempDir dir;
  WriteTestFile(dir / "search.json", Spec("search"));
  auto loaded = LoadNamed(*MakeDiskTree(dir.path()), kCoreFiles);
  ASSERT_FALSE(loaded.has_value());
  // Only the start of the message and the file name are fixed; the rest of the text is left open.
  EXPECT_NE(loaded.error().message.find("describe.json"), std::string::npos);
  EXPECT_TRUE(loaded.error().message.starts_with("open ")) << loaded.error();
}

TEST(ToolSpecTest, DirectoryBesideLooksOnlyForSearchJson) {
  TempDir work, exe;
  EXPECT_EQ(DirectoryBeside(work.path(), exe.path()), std::filesystem::path());
  // describe.json alone does not make the folder count, and neither does the search.json created
  // next, since it is a directory and not a regular file.
  WriteTestFile(work / "tools" / "describe.json", Spec("describe"));
  std::filesystem::create_directories(work / "tools" / "search.json");  // a folder does not count
  EXPECT_EQ(DirectoryBeside(work.path(), exe.path()), std::filesystem::path());
  WriteTestFile(exe / "tools" / "search.json", Spec("search"));
  EXPECT_EQ(DirectoryBeside(work.path(), exe.path()), exe / "tools");
  EXPECT_EQ(DirectoryBeside("", exe.path()), exe / "tools");
}

}  // namespace
}  // namespace nexadel::toolspec
