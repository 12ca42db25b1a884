/*
 * Checks the read-only folder trees, whether compiled in, on disk or a view below one of their
 * folders, and two small helpers that read the installed version and write step lines to the log.
 * The compiled-in tree is compared with the source folder the build names, so it must be rebuilt
 * after those files change. Disk cases build their own temporary folder first.
 */
#include "common/file_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/installed_version.h"
#include "common/log.h"
#include "steptrace/step_trace.h"
#include "support/temp_dir.h"

namespace nexadel {
namespace {
namespace fs = std::filesystem;

// Every file of the compiled-in folders, compared with the repository's copy.
TEST(EmbeddedTreeTest, HoldsTheRepositoryFoldersByteForByte) {
  const fs::path source = NEXADEL_SOURCE_DIR;
  std::size_t compared = 0;
  for (const char* top : {"library", "tools", "catalogo"}) {
    // A folder missing from the source is passed over; the count at the end catches the case where
    // that leaves nothing compared.
    if (!fs::exists(source / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(source / top)) {
      if (!entry.is_regular_file()) continue;
      // Tree paths are relative to the root and use forward slashes on every platform, hence the
      // generic form.
      const std::string relative = fs::relative(entry.path(), source).generic_string();
      // Python writes these caches when scripts run, so they can be on disk without being part of
      // the compiled-in tree.
      if (relative.find("__pycache__") != std::string::npos) continue;
      auto embedded = EmbeddedTree().ReadFile(relative);
      ASSERT_TRUE(embedded.has_value()) << relative;
      EXPECT_EQ(*embedded, testing::ReadTestFile(entry.path())) << relative;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST(EmbeddedTreeTest, ListsFoldersInNameOrder) {
  auto tools = EmbeddedTree().ListDir("tools");
  ASSERT_TRUE(tools.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *tools) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"describe.json", "execute.json", "plantillas_describir.json",
                                             "plantillas_ejecutar.json", "plantillas_instalar.json",
                                             "plantillas_lista.json", "search.json"}));
  auto root = EmbeddedTree().ListDir("");
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(std::is_sorted(root->begin(), root->end(),
                             [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; }));
  EXPECT_TRUE(EmbeddedTree().IsDir("tools"));
  // A file is not a folder, and paths that do not exist give an empty result instead of an empty
  // file or list.
  EXPECT_FALSE(EmbeddedTree().IsDir("tools/search.json"));
  EXPECT_FALSE(EmbeddedTree().ReadFile("tools/nada.json").has_value());
  EXPECT_FALSE(EmbeddedTree().ListDir("nada").has_value());
}

TEST(SubTreeTest, SeesTheParentFromAFolder) {
  testing::TempDir dir;
  testing::WriteTestFile(dir / "a" / "b" / "c.txt", "hola");
  auto disk = MakeDiskTree(dir.path());
  // The view is made from a reference to the disk tree, which is declared first and so outlives
  // it.
  auto sub = MakeSubTree(*disk, "a");
  EXPECT_EQ(sub->ReadFile("b/c.txt").value_or(""), "hola");
  EXPECT_TRUE(sub->IsDir("b"));
  ASSERT_TRUE(sub->ListDir("").has_value());
  // Names are relative to the listed folder: "b", not "a/b".
  EXPECT_EQ(sub->ListDir("")->at(0).name, "b");
}

TEST(InstalledVersionTest, TrimsTheFileOrGivesEmpty) {
  testing::TempDir dir;
  // No version file has been written yet, and that gives an empty string, not an error.
  EXPECT_EQ(InstalledVersion(dir.path()), "");
  testing::WriteTestFile(dir / "release-version", "  1.4.2\r\n");
  EXPECT_EQ(InstalledVersion(dir.path()), "1.4.2");
}

TEST(StepTraceTest, WritesBeginAndEndLinesWithTheLabel) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it has to be taken out again before the vector goes
  // away.
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto trace = steptrace::StepTrace::Begin("buscar scripts");
  trace.End("3 resultados");
  // Ending a trace does not silence it: a later failure still writes its own line.
  trace.Fail("no hay catálogo");
  SetLogSink({});
  EXPECT_EQ(trace.stepLabel(), "buscar scripts");
  EXPECT_EQ(lines, (std::vector<std::string>{"buscar scripts antes", "buscar scripts despues resultado=3 resultados",
                                             "buscar scripts despues error=no hay catálogo"}));
}

}  // namespace
}  // namespace nexadel
