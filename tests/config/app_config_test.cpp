/*
 * Loads the program's configuration under controlled conditions and checks where each setting
 * comes from: an environment variable, a file in the data folder, or a default. The fixture
 * isolates the process state that loading reads, namely the variables, the working folder and
 * PATH, and supplies a small tree on disk in place of the compiled-in library. Loading also has
 * effects: it creates the data folder and, unless told to leave that to the caller or given a
 * library by variable, copies the library into it. Most tests therefore set variables first, load,
 * and then look at both the result and the disk.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include "config/library_path.h"
#include "support/temp_dir.h"

namespace nexadel::config {
namespace {
namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;

// Clears every variable the configuration reads and points the default data
// folder into a temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  // The working folder is a candidate library folder: run from an empty one.
  ConfigTest() : previous_cwd_(fs::current_path()) {
    // The members are all set up before this body runs, so the old working folder has been saved
    // by now and the embedded root is known.
    fs::create_directories(temp_ / "cwd");
    fs::current_path(temp_ / "cwd");
    WriteTestFile(embedded_root_ / "library" / "keep.txt", "nexadel library\n");
    // One file without a manifest and one manifest: the first shows that plain files are copied,
    // the second makes the tree count as a library.
    WriteTestFile(embedded_root_ / "library" / "files" / "file_read" / "manifest.json", "{}");
    embedded_ = MakeDiskTree(embedded_root_);
  }

  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time that folder's owner goes away.
  ~ConfigTest() override { fs::current_path(previous_cwd_); }

  fs::path DefaultDataDir() const { return temp_ / "local" / "Nexadel"; }

  // Has to stay the first member: members are initialised in order of declaration, and several
  // below build their values from this path.
  TempDir temp_;
  fs::path previous_cwd_;
  // A null value stands for a variable that is not set, so settings on the developer's machine
  // cannot change the results.
  ScopedEnv data_{"NEXADEL_DATA_DIR", nullptr};
  ScopedEnv port_{"NEXADEL_PORT", nullptr};
  ScopedEnv library_{"NEXADEL_LIBRARY", nullptr};
  ScopedEnv cbm_{"NEXADEL_CBM_BINARY", nullptr};
  ScopedEnv mode_{"NEXADEL_INDEX_MODE", nullptr};
  ScopedEnv local_{"LOCALAPPDATA", (temp_.path() / "local").c_str()};
  // Points at a folder the fixture never makes, so a code index program installed on the machine
  // is not picked up.
  ScopedEnv path_{"PATH", (temp_.path() / "nobin").c_str()};
  fs::path embedded_root_ = temp_ / "embedded";
  std::unique_ptr<FileTree> embedded_;
};

TEST_F(ConfigTest, DefaultsWithoutOverridesOrPortFile) {
  ScopedEnv library("NEXADEL_LIBRARY", nullptr);
  auto config = Load(*embedded_);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->DataDirectory, DefaultDataDir());
  EXPECT_TRUE(fs::is_directory(DefaultDataDir()));
  EXPECT_EQ(config->Port, 8027);
  // The address and the public URL are both built from the port, and the address is loopback only.
  EXPECT_EQ(config->ListenAddress, "127.0.0.1:8027");
  EXPECT_EQ(config->IndexMode, "fast");
  EXPECT_EQ(config->CbmProjectName, "nexadel");
  EXPECT_EQ(config->CbmCacheDirectory, DefaultDataDir() / "cbm-cache");
  EXPECT_EQ(config->PublicURL(), "http://127.0.0.1:8027/mcp");
  // Not finding the code index program is no error: loading succeeds and the path stays empty.
  EXPECT_EQ(config->CbmBinaryPath, fs::path());
  EXPECT_EQ(ReadTestFile(DefaultDataDir() / "library" / "keep.txt"), "nexadel library\n");
}

// A folder named like a user's, with an accent and characters outside any Windows
// ANSI code page, given by either variable, is used under that very name.
TEST_F(ConfigTest, DataFolderWithANonAsciiNameIsUsedUnderThatName) {
  const fs::path named = temp_.path() / fs::path(u8"José-数据");
  struct Case {
    const char* variable;
    fs::path expected;
  };
  // The data folder variable names the folder itself, while LOCALAPPDATA names its parent, so
  // "Nexadel" is added below it.
  for (const Case& c : {Case{"NEXADEL_DATA_DIR", named}, Case{"LOCALAPPDATA", named / "Nexadel"}}) {
    ScopedEnv variable(c.variable, named);
    auto config = Load(*embedded_);
    ASSERT_TRUE(config.has_value()) << c.variable << ": " << config.error();
    EXPECT_EQ(config->DataDirectory, c.expected) << c.variable;
    EXPECT_EQ(ReadTestFile(c.expected / "library" / "keep.txt"), "nexadel library\n") << c.variable;
    // A name converted through the wrong encoding would leave a second, garbled folder beside the
    // right one. Collecting whatever starts with "Jos" makes it show up in the comparison.
    std::vector<fs::path> alike;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().u8string().starts_with(u8"Jos")) alike.push_back(entry.path().filename());
    }
    EXPECT_EQ(alike, std::vector<fs::path>{named.filename()}) << c.variable;
    // The second round must find no folder left by the first, or it could pass on old files.
    fs::remove_all(named);
  }
}

TEST_F(ConfigTest, PortComesFromVariableThenPortFile) {
  struct Case {
    const char* variable;
    const char* file;
    std::string expected;  // the port, or the error text
  };
  // Both sources are trimmed, and a blank one counts as absent: "   " falls through to the file,
  // and an empty file to 8027. A value that is present but not a number from 1 to 65535 is an
  // error, not a reason to use the default, and the message names the variable even when the value
  // came from the file.
  const std::vector<Case> cases = {
      {nullptr, " 9001\n", "9001"},
      {"8100", "9001", "8100"},
      {"   ", "9001", "9001"},
      {" 8101 ", nullptr, "8101"},
      {nullptr, "0", "NEXADEL_PORT no es un puerto válido: 0"},
      {nullptr, "65536", "NEXADEL_PORT no es un puerto válido: 65536"},
      {nullptr, "-1", "NEXADEL_PORT no es un puerto válido: -1"},
      {"abc", nullptr, "NEXADEL_PORT no es un puerto válido: abc"},
      {nullptr, "", "8027"},
  };
  for (const Case& c : cases) {
    // A fresh data folder for each case, so that no port file is left over from the case before.
    TempDir data;
    ScopedEnv data_dir("NEXADEL_DATA_DIR", data.path().c_str());
    ScopedEnv port("NEXADEL_PORT", c.variable);
    // Null writes no file at all, which is a different case from an empty file.
    if (c.file) WriteTestFile(data / "port", c.file);
    auto config = Load(*embedded_);
    EXPECT_EQ(config ? std::to_string(config->Port) : config.error().message, c.expected) << (c.file ? c.file : "");
  }
}

TEST_F(ConfigTest, WritePortWritesOnlyTheDigits) {
  ASSERT_TRUE(WritePort(temp_.path(), 8027).has_value());
  EXPECT_EQ(ReadTestFile(temp_ / "port"), "8027");
  // The shorter number replaces the whole content; writing over the start alone would leave
  // "9027".
  ASSERT_TRUE(WritePort(temp_.path(), 9).has_value());
  EXPECT_EQ(ReadTestFile(temp_ / "port"), "9");
}

TEST_F(ConfigTest, ExtractionAddsMissingFilesAndNeverOverwrites) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  ASSERT_TRUE(Load(*embedded_).has_value());
  const fs::path script = temp_ / "data" / "library" / "files" / "file_read" / "manifest.json";
  // The changed file stands for a user's edit. Loading again must keep it, and a file is written
  // again only once it is gone.
  WriteTestFile(script, "editado por el usuario");
  ASSERT_TRUE(Load(*embedded_).has_value());
  EXPECT_EQ(ReadTestFile(script), "editado por el usuario");
  fs::remove(script);
  ASSERT_TRUE(Load(*embedded_).has_value());
  EXPECT_EQ(ReadTestFile(script), "{}");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0644));
}

// Left to the caller, the copy writes nothing until asked, then the same files as
// a copy in Load (the same function writes them, modes included); with the library
// variable set there is nothing to copy.
TEST_F(ConfigTest, CopyLeftToTheCallerWritesTheSameFilesOnlyWhenAsked) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  // Even with the copy left to the caller, loading makes the data folder and already names the
  // library folder that the copy will fill.
  auto config = Load(*embedded_, LibraryCopy::kByCaller);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(fs::is_directory(temp_ / "data"));
  EXPECT_FALSE(fs::exists(temp_ / "data" / "library"));
  EXPECT_EQ(config->LibraryDirectory, temp_ / "data" / "library");
  EXPECT_EQ(config->LibraryCopyDirectory, temp_ / "data" / "library");
  ASSERT_TRUE(CopyEmbeddedLibrary(*config, *embedded_).has_value());
  const fs::path manifest = temp_ / "data" / "library" / "files" / "file_read" / "manifest.json";
  EXPECT_EQ(ReadTestFile(temp_ / "data" / "library" / "keep.txt"), "nexadel library\n");
  EXPECT_EQ(ReadTestFile(manifest), "{}");

  // These take over from the data folder set above for the second load; the first result has
  // already been checked.
  ScopedEnv library("NEXADEL_LIBRARY", (temp_ / "elsewhere").c_str());
  ScopedEnv other_data("NEXADEL_DATA_DIR", (temp_ / "other").c_str());
  auto named = Load(*embedded_, LibraryCopy::kByCaller);
  ASSERT_TRUE(named.has_value()) << named.error();
  // An empty copy folder is how the configuration says there is nothing to copy. The call below
  // then succeeds without touching the disk, and the folder the variable names is not made either.
  EXPECT_EQ(named->LibraryCopyDirectory, fs::path());
  ASSERT_TRUE(CopyEmbeddedLibrary(*named, *embedded_).has_value());
  EXPECT_FALSE(fs::exists(temp_ / "other" / "library"));
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere"));
}

// The data folder's library is judged as it will be once the embedded library is
// in it, so that the first start (before the copy) picks the same folder as every
// later one.
TEST_F(ConfigTest, DataFolderLibraryCountsWithTheEmbeddedManifestsBeforeTheCopy) {
  WriteTestFile(temp_ / "exe" / "library" / "x" / "manifest.json", "{}");
  const fs::path copy = temp_ / "data" / "library";
  const std::vector<fs::path> data_first = {copy, temp_ / "exe" / "library"};
  // The data folder's copy does not exist yet, but it wins because the embedded tree holds a
  // manifest that will be there after the copy.
  EXPECT_EQ(ChooseLibrary(data_first, copy, *embedded_), copy);
  // The working folder is empty, so this tree adds no manifest and the choice passes to the next
  // candidate, which has one on disk.
  const auto without_manifest = MakeDiskTree(temp_ / "cwd");
  EXPECT_EQ(ChooseLibrary(data_first, copy, *without_manifest), temp_ / "exe" / "library");
  // With no candidate that holds a manifest, the copy folder is the answer even though it is not
  // in the list.
  EXPECT_EQ(ChooseLibrary({temp_ / "cwd" / "library"}, copy, *embedded_), copy);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(ConfigTest, LibraryVariableIsUsedUnchangedAndStopsExtraction) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  // Only the surrounding spaces are removed. The folder need not exist, and it is not checked for
  // manifests or replaced by another candidate.
  ScopedEnv library("NEXADEL_LIBRARY", "  /no/existe/library  ");
  auto config = Load(*embedded_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->LibraryDirectory, fs::path("/no/existe/library"));
  EXPECT_FALSE(fs::exists(temp_ / "data" / "library"));
}

TEST_F(ConfigTest, ExtractedLibraryIsUsedWhenNoCandidateHoldsAManifest) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  auto config = Load(*embedded_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->LibraryDirectory, temp_ / "data" / "library");
}

TEST_F(ConfigTest, CandidatesFollowWorkingFolderExecutableFolderDataFolder) {
  EXPECT_EQ(LibraryCandidates("/w", "/e", "/d"), (std::vector<fs::path>{"/w/library", "/e/library", "/d/library"}));
  // An unknown folder is left out; joining the empty path would give a relative "library" instead.
  EXPECT_EQ(LibraryCandidates("", "/e", "/d"), (std::vector<fs::path>{"/e/library", "/d/library"}));
}

TEST_F(ConfigTest, ManifestSearchSkipsVendoredFoldersButNotTheRootItself) {
  // Each of the three manifests lies below a folder name the search skips, one of them a level
  // down, so the folder counts as having none.
  WriteTestFile(temp_ / "a" / "node_modules" / "x" / "manifest.json", "{}");
  WriteTestFile(temp_ / "a" / "sub" / "dist" / "manifest.json", "{}");
  WriteTestFile(temp_ / "a" / ".git" / "manifest.json", "{}");
  EXPECT_FALSE(DirectoryHasManifest(temp_ / "a"));
  // Skipping applies to folders met on the way down. The starting folder is searched whatever its
  // name, and at any depth shown here.
  WriteTestFile(temp_ / "dist" / "deep" / "er" / "manifest.json", "{}");
  EXPECT_TRUE(DirectoryHasManifest(temp_ / "dist"));
  // The file name is matched with its case, and a folder that does not exist gives false instead
  // of an error.
  WriteTestFile(temp_ / "b" / "Manifest.json", "{}");
  EXPECT_FALSE(DirectoryHasManifest(temp_ / "b"));
  EXPECT_FALSE(DirectoryHasManifest(temp_ / "no-existe"));
}

TEST_F(ConfigTest, WorkingFolderLibraryWithAManifestWinsAndExtractionStillHappens) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  WriteTestFile(temp_ / "work" / "library" / "x" / "y" / "manifest.json", "{}");
  const fs::path previous = fs::current_path();
  fs::current_path(temp_ / "work");
  auto config = Load(*embedded_);
  // Goes back before the assertion, which would leave the test at once if it failed.
  fs::current_path(previous);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->LibraryDirectory, temp_ / "work" / "library");
  // Choosing another library does not cancel the copy; only the library variable does.
  EXPECT_TRUE(fs::exists(temp_ / "data" / "library" / "keep.txt"));
}

// Walks through the three sources one at a time: the variable, a program on PATH, and a program in
// the data folder. The variable's value is trimmed and taken although nothing in the test creates
// that file.
TEST_F(ConfigTest, CodeIndexProgramResolution) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  {
    ScopedEnv cbm("NEXADEL_CBM_BINARY", " /opt/cbm ");
    EXPECT_EQ(Load(*embedded_)->CbmBinaryPath, fs::path("/opt/cbm"));
  }
  // The helper supplies the platform's file name for a program, so the test holds where programs
  // carry an extension.
  WriteTestFile(temp_ / "bin" / ExecutableName("codebase-memory-mcp"), "#!/bin/sh\n");
  fs::permissions(temp_ / "bin" / ExecutableName("codebase-memory-mcp"), fs::perms(0755));
  {
    ScopedEnv path("PATH", (temp_ / "bin").c_str());
    EXPECT_EQ(Load(*embedded_)->CbmBinaryPath, temp_ / "bin" / ExecutableName("codebase-memory-mcp"));
  }
  WriteTestFile(temp_ / "data" / ExecutableName("codebase-memory-mcp"), "x");
  EXPECT_EQ(Load(*embedded_)->CbmBinaryPath, temp_ / "data" / ExecutableName("codebase-memory-mcp"));
}

TEST_F(ConfigTest, IndexModeFromVariable) {
  ScopedEnv data_dir("NEXADEL_DATA_DIR", (temp_ / "data").c_str());
  ScopedEnv mode("NEXADEL_INDEX_MODE", " full ");
  EXPECT_EQ(Load(*embedded_)->IndexMode, "full");
}

}  // namespace
}  // namespace nexadel::config
