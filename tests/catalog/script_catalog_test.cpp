/*
 * Checks how a folder of scripts becomes a catalog: which manifests the walk accepts, which it
 * skips or logs, and what each record holds. The tests lay out a small library in a temporary
 * folder with Manifest and WriteScript, call Load, and look records up by name. Where log lines
 * matter, CapturedLog has to exist before Load runs, because it collects lines only while it is
 * alive. ReadScriptRecord and the two path functions are also called directly, to check the reason
 * for a refusal or the exact path. Where POSIX allows it, one test loads a folder that may not be
 * listed, in a child process.
 */
#include "catalog/script_catalog.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/captured_log.h"
#include "support/temp_dir.h"

namespace nexadel::catalog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::CapturedLog;
using testing::TempDir;
using testing::WriteTestFile;

// An empty name leaves out the name key altogether. The extra text goes in just before the closing
// brace, so it has to begin with a comma.
std::string Manifest(const std::string& name, const std::string& entry, const std::string& extra = "") {
  std::string text = "{";
  if (!name.empty()) text += "\"name\":\"" + name + "\",";
  text += "\"description\":\"Script " + name + "\",\"language\":\"python\",\"entry\":\"" + entry + "\"" + extra + "}";
  return text;
}

void WriteScript(const fs::path& folder, const std::string& name, const std::string& entry = "main.py",
                 const std::string& extra = "") {
  WriteTestFile(folder / "manifest.json", Manifest(name, entry, extra));
  // The printed name makes each entry file's text predictable for the preview checks; an unnamed
  // script holds "print('')".
  WriteTestFile(folder / entry, "print('" + name + "')\n");
}

// A library with every kind of manifest the walk must sort out.
class CatalogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = dir.path();
    WriteScript(root / "files/file_copy", "", "file_copy.py");  // no name: takes its top folder
    WriteScript(root / "files/file_move", "file_move", "file_move.py",
                ",\"parameters\":{\"type\":\"object\",\"required\":[\"src\"]}");
    WriteScript(root / "database/db_query", "db_query", "db_query.py");
    // Names are compared without regard to case, so "demo" and "Demo" collide. The one met first
    // is kept and the other is logged as a duplicate.
    WriteScript(root / "alpha", "demo");  // met first in the walk
    WriteScript(root / "beta", "Demo");   // same name in another case
    // From bad/escape, two steps up lead to the library's root, so the entry lies outside its own
    // script folder though still inside the library.
    WriteTestFile(root / "bad/escape/manifest.json", Manifest("escape", "../../outside.py"));
    WriteTestFile(root / "bad/absolute/manifest.json", Manifest("absolute", "/etc/hostname"));
    WriteTestFile(root / "bad/no_language/manifest.json", R"({"name":"x","entry":"main.py"})");
    WriteTestFile(root / "bad/broken/manifest.json", "{\"name\":");
    WriteTestFile(root / "bad/wrong_type/manifest.json", R"({"name":5,"language":"python","entry":"m.py"})");
    // These three folders hold valid manifests but show up neither in the catalog nor in the log:
    // the walk passes them over in silence. The same goes for "Manifest.json" below, since only
    // the lower-case file name counts.
    WriteScript(root / "node_modules/pkg", "from_node_modules");
    WriteScript(root / "files/dist/built", "from_dist");
    WriteScript(root / ".git/hooks", "from_git");
    // Written under its own name: a rename that only changes case does nothing on
    // some file systems.
    WriteTestFile(root / "upper/Manifest.json", Manifest("upper_case_manifest", "main.py"));
    WriteTestFile(root / "upper/main.py", "print('upper_case_manifest')\n");
  }

  TempDir dir;
};

TEST_F(CatalogLoadTest, KeepsValidScriptsSortedByNameAndLogsEveryOmission) {
  CapturedLog log;
  const ScriptCatalog catalog = Load(dir.path());

  // "files" is the file_copy script: its manifest has no name, so it takes that of its top folder
  // under the root.
  EXPECT_THAT(catalog.Names(), ElementsAre("db_query", "demo", "file_move", "files"));
  EXPECT_EQ(catalog.Count(), 4u);
  const fs::path root = dir.path();
  // The walk names files with the system's separators.
  const auto omitted = [&](const char* manifest) {
    return "manifest omitido " + (root / manifest).make_preferred().string();
  };
  // Order is left open, since it follows the walk. For broken JSON and wrong types only the start
  // of the line is checked, because the rest is the detail of the error.
  EXPECT_THAT(log.Lines(), UnorderedElementsAre(
                               omitted("bad/absolute/manifest.json") + ": entry sale de la carpeta del script",
                               StartsWith(omitted("bad/broken/manifest.json") + ": "),
                               omitted("bad/escape/manifest.json") + ": entry sale de la carpeta del script",
                               omitted("bad/no_language/manifest.json") + ": name, language y entry son obligatorios",
                               StartsWith(omitted("bad/wrong_type/manifest.json") + ": "), "script duplicado: Demo"));
}

TEST_F(CatalogLoadTest, FillsTheRecordFromTheManifestAndTheEntryFile) {
  CapturedLog log;
  const ScriptCatalog catalog = Load(dir.path());

  const ScriptRecord* unnamed = catalog.Find("files");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->FolderName, "files");
  EXPECT_EQ(unnamed->Language, "python");
  EXPECT_EQ(unnamed->Entry, "file_copy.py");
  EXPECT_EQ(unnamed->DirectoryPath, dir.path() / "files/file_copy");
  EXPECT_EQ(unnamed->EntryPath, dir.path() / "files/file_copy/file_copy.py");
  // Relative to the library's root and not to the script's folder.
  EXPECT_EQ(unnamed->RelativePath, "files/file_copy/file_copy.py");
  // The preview is the entry file's text, a newline and then the manifest. The file ends in a
  // newline of its own, hence the two in a row.
  EXPECT_EQ(unnamed->SourceText, "print('')\n\n" + Manifest("", "file_copy.py"));
  EXPECT_FALSE(unnamed->Parameters.has_value());

  const ScriptRecord* move = catalog.Find("file_move");
  ASSERT_NE(move, nullptr);
  ASSERT_TRUE(move->Parameters.has_value());
  EXPECT_EQ((*move->Parameters)["required"], Json::array({"src"}));
}

TEST(CatalogLoad, TrimsTextsAndCleansTheEntry) {
  TempDir dir;
  // The folder "sub" is never created, so the entry's path has to be cleaned as text and not by
  // asking the file system.
  WriteTestFile(dir / "tools/t/manifest.json",
                R"({"name":"  spaced  ","description":" d ","language":" Python ","entry":"./sub/../run.py"})");
  WriteTestFile(dir / "tools/t/run.py", "x = 1\n");
  const ScriptCatalog catalog = Load(dir.path());
  const ScriptRecord* record = catalog.Find("spaced");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Name, "spaced");
  EXPECT_EQ(record->Description, "d");
  // The spaces are trimmed but the capital letter stays.
  EXPECT_EQ(record->Language, "Python");
  // Entry keeps the manifest's spelling, while EntryPath and RelativePath below hold the cleaned
  // form.
  EXPECT_EQ(record->Entry, "./sub/../run.py");
  EXPECT_EQ(record->EntryPath, dir.path() / "tools/t/run.py");
  EXPECT_EQ(record->RelativePath, "tools/t/run.py");
}

TEST(CatalogLoad, CapsTheSourcePreviewOfALargeEntryFile) {
  TempDir dir;
  const std::string manifest = Manifest("big", "big.py");
  WriteTestFile(dir / "big/manifest.json", manifest);
  // Larger than the preview's cap of 65536 bytes: the last 4464 bytes are dropped, and the
  // manifest still follows in full.
  WriteTestFile(dir / "big/big.py", std::string(70000, 'x'));
  const ScriptCatalog catalog = Load(dir.path());
  ASSERT_NE(catalog.Find("big"), nullptr);
  EXPECT_EQ(catalog.Find("big")->SourceText, std::string(65536, 'x') + "\n" + manifest);
}

TEST(CatalogLoad, MissingEntryFileLeavesOnlyTheManifestInThePreview) {
  TempDir dir;
  const std::string manifest = Manifest("ghost", "ghost.py");
  WriteTestFile(dir / "ghost/manifest.json", manifest);
  const ScriptCatalog catalog = Load(dir.path());
  ASSERT_NE(catalog.Find("ghost"), nullptr);
  // A missing entry file does not drop the script. Its text counts as empty, so only the joining
  // newline stands before the manifest.
  EXPECT_EQ(catalog.Find("ghost")->SourceText, "\n" + manifest);
}

TEST(CatalogLoad, ManifestInTheRootHasTheDotFolder) {
  TempDir dir;
  WriteScript(dir.path(), "at_root");
  const ScriptCatalog catalog = Load(dir.path());
  ASSERT_NE(catalog.Find("at_root"), nullptr);
  // With no folder between the root and the manifest, the top folder is written as ".".
  EXPECT_EQ(catalog.Find("at_root")->FolderName, ".");
  EXPECT_EQ(catalog.Find("at_root")->RelativePath, "main.py");
}

TEST(CatalogLoad, RelativeRootGivesAbsoluteScriptPaths) {
  TempDir dir;
  WriteScript(dir / "lib/tools/t", "t");
  // From inside the temporary folder: the working folder may be on another drive.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const ScriptCatalog catalog = Load("lib/");
  // The working folder belongs to the whole process, so it is put back before the checks: a failed
  // ASSERT returns at once and would leave it changed for later tests.
  fs::current_path(before);
  const ScriptRecord* record = catalog.Find("t");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->EntryPath.is_absolute());
  EXPECT_EQ(record->EntryPath, dir.path() / "lib/tools/t/main.py");
  EXPECT_EQ(record->RelativePath, "tools/t/main.py");
  EXPECT_EQ(record->FolderName, "tools");
}

TEST(CatalogLoad, LinkedFoldersAreNotFollowed) {
  TempDir dir;
  WriteScript(dir / "lib/tools/t", "t");
  // The link points to the folder that contains it, so a walk that followed it would keep coming
  // back to the same scripts.
  fs::create_directory_symlink(dir / "lib", dir / "lib/loop");
  const ScriptCatalog catalog = Load(dir / "lib");
  EXPECT_THAT(catalog.Names(), ElementsAre("t"));
}

TEST(CatalogLoad, BlankRootGivesAnEmptyCatalogWithoutLogging) {
  CapturedLog log;
  // A root that is empty or only spaces means that no library is set, which is no error. A root
  // that is named but absent is logged, as the next test shows.
  EXPECT_EQ(Load("  ").Count(), 0u);
  EXPECT_EQ(Load("").Count(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CatalogLoad, MissingRootIsLoggedAndGivesAnEmptyCatalog) {
  TempDir dir;
  const fs::path root = dir / "absent";
  CapturedLog log;
  EXPECT_EQ(Load(root).Count(), 0u);
  EXPECT_THAT(log.Lines(), ElementsAre(StartsWith("library no indexada " + root.string() + ": ")));
}

// Access taken away by mode bits, checked in a child process that drops root's
// rights: POSIX only (listed in tests/linux_only_tests.txt).
#ifndef _WIN32
// Loads the library in a child process that cannot list `locked`; root can read any
// folder whatever its mode bits, so a child running as root first becomes "nobody".
struct LockedLoad {
  std::size_t count = 0;
  std::string log;
};

// Returns what the child saw: its catalog's size and its log lines, one per line. A count of 99
// marks a child that sent no report.
LockedLoad LoadWithoutAccess(const fs::path& root, const fs::path& locked) {
  // The child may run as another user, who must be able to pass through the temporary folder to
  // reach the root.
  fs::permissions(root.parent_path(), fs::perms(0755));
  fs::permissions(locked, fs::perms::none);
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Dropping root's rights cannot be undone in the same process, so it happens in a child and the
  // test process keeps its own.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to go first: once the user is no longer root, the process may not change its
    // group. If either step fails the child leaves without a report.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string captured;
    // Changes only the child's copy of the sink; the lines travel back to the parent through the
    // pipe.
    SetLogSink([&](std::string_view line) { captured += std::string(line) + "\n"; });
    const ScriptCatalog catalog = Load(root);
    const std::string report = std::to_string(catalog.Count()) + "\n" + captured;
    (void)!write(fds[1], report.data(), report.size());
    // Leaves without running the exit handlers or flushing the buffers that the child inherited
    // from the test process.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  // Reads until the child closes its end, so a report longer than the buffer arrives whole.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Gives the access back, so that the temporary folder can be listed and removed.
  fs::permissions(locked, fs::perms(0755));
  // The first line is the count and all that follows is the log: "0\nlibrary ...\n" gives 0 and
  // "library ...\n".
  const std::size_t newline = report.find('\n');
  if (newline == std::string::npos) return {99, "child failed"};
  return {std::stoul(report.substr(0, newline)), report.substr(newline + 1)};
}

TEST(CatalogLoad, UnlistableSubFolderStopsTheWalkAndEmptiesTheCatalog) {
  TempDir dir;
  const fs::path root = dir / "lib";
  WriteScript(root / "aaa/first", "first");  // gathered before the failure, then dropped
  WriteScript(root / "locked/inner", "inner");
  const LockedLoad result = LoadWithoutAccess(root, root / "locked");
  EXPECT_EQ(result.count, 0u);
  EXPECT_THAT(result.log, StartsWith("library no indexada " + root.string() + ": "));
  // The line starts with the library's root and also has to name the folder where the walk
  // stopped.
  EXPECT_THAT(result.log, HasSubstr((root / "locked").string()));
}
#endif

TEST(EntryInsideDirectory, RejectsEntriesThatLeaveTheFolder) {
  struct Case {
    std::string entry;
    bool inside;
  };
  // What counts is where the cleaned path ends. "a/../b/../c.py" steps up twice but comes out as
  // "c.py", inside; "sub/../../x.py" comes out as "../x.py", outside. Absolute entries and the
  // bare parent folder are refused too.
  const std::vector<Case> cases = {
      {"main.py", true},        {"./sub/../main.py", true}, {"sub/deep/x.sh", true}, {"a/../b/../c.py", true},
      {"..", false},            {"../x.py", false},         {"../../x.py", false},   {"sub/../../x.py", false},
      {"/etc/passwd", false},   {"//etc/passwd", false},    {"a/b/../../../x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryInsideDirectory("/lib/files/file_copy", c.entry), c.inside) << c.entry;
  }
}

TEST(CleanSlashPath, ResolvesDotsAndRepeatedSeparators) {
  EXPECT_EQ(CleanSlashPath(""), ".");
  EXPECT_EQ(CleanSlashPath("a//b/./c/.."), "a/b");
  // The second ".." cancels "a", but a leading ".." has nothing to cancel and is kept, so two
  // remain.
  EXPECT_EQ(CleanSlashPath("../a/../.."), "../..");
  // Nothing lies above the root, so a ".." directly after it is dropped.
  EXPECT_EQ(CleanSlashPath("/../x"), "/x");
  EXPECT_EQ(CleanSlashPath("a/.."), ".");
}

TEST(ReadScriptRecord, ReportsWhyAManifestIsLeftOut) {
  TempDir dir;
  struct Case {
    std::string manifest;
    std::string error;
  };
  // A language of blanks counts as missing, since texts are trimmed before the check. The wrong
  // types each get a message that names the field or the manifest.
  const std::vector<Case> cases = {
      {R"({"name":"x","language":"python"})", "name, language y entry son obligatorios"},
      {R"({"name":"x","language":"  ","entry":"m.py"})", "name, language y entry son obligatorios"},
      {R"({"name":"x","language":"python","entry":"../m.py"})", "entry sale de la carpeta del script"},
      {R"({"name":"x","language":"python","entry":"m.py","parameters":[1]})", "parameters debe ser un objeto"},
      {R"({"name":["x"],"language":"python","entry":"m.py"})", "name debe ser un texto"},
      {R"([1,2])", "el manifest debe ser un objeto JSON"},
  };
  for (const Case& c : cases) {
    WriteTestFile(dir / "s/manifest.json", c.manifest);
    const auto record = ReadScriptRecord(dir.path(), dir / "s/manifest.json");
    // Has to be an ASSERT, because error() may only be read when there is no value.
    ASSERT_FALSE(record.has_value()) << c.manifest;
    EXPECT_EQ(record.error().message, c.error) << c.manifest;
  }
  const auto missing = ReadScriptRecord(dir.path(), dir / "none/manifest.json");
  ASSERT_FALSE(missing.has_value());
  // The text of the read error is left open, but it must name the file that could not be read.
  EXPECT_THAT(missing.error().message, HasSubstr((dir / "none/manifest.json").string()));
}

TEST(ReadScriptRecord, NullParametersCountAsAbsent) {
  TempDir dir;
  // The list in the test above is refused as not being an object, whereas an explicit null is
  // accepted and leaves Parameters empty.
  WriteTestFile(dir / "s/manifest.json", R"({"name":"x","language":"python","entry":"m.py","parameters":null})");
  const auto record = ReadScriptRecord(dir.path(), dir / "s/manifest.json");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_FALSE(record->Parameters.has_value());
}

}  // namespace
}  // namespace nexadel::catalog
