/*
 * Checks that archive entry names are cleaned and confined to a destination folder, and that zip
 * and tar.gz archives unpack under the same confinement. The name tests call the cleaning
 * functions directly with tables of names, so they touch no disk. The extraction tests build a
 * real archive in a temporary directory, unpack it and compare the resulting tree, contents,
 * permissions or error text. Error messages are compared literally, so rewording one in the code
 * under test means changing it here too.
 */
#include "release/archive.h"

#include <gtest/gtest.h>

#include <set>

#include "support/release_server.h"
#include "support/temp_dir.h"

namespace nexadel::release {
namespace {

namespace fs = std::filesystem;
using detail::PathRules;
using nexadel::testing::BuildArchive;
using nexadel::testing::ReadTestFile;
using nexadel::testing::TempDir;

// Gives a success a fixed text of its own, so a name wrongly accepted shows up as a plain string
// mismatch rather than as a read of an error that does not exist.
std::string ErrorOf(const Result<std::string>& result) { return result ? "(sin error)" : result.error().message; }

// An empty `cleaned` can stand for refusal because a name that reduces to the folder itself is
// expected as ".", not as an empty string.
struct NameCase {
  std::string entry_name;
  std::string cleaned;  // empty: refused with `error`
  std::string error;
};

// What counts is whether the name climbs above its start at some point: "a/../b" goes down one,
// back up to zero and ends as "b", while "a/../../x" reaches minus one and is refused even though
// more follows. Only a component that is exactly ".." climbs, so "..a" and "..b" are ordinary
// names.
TEST(SafeTargetTest, CleansNamesAndRefusesThoseThatLeaveTheFolderByPosixRules) {
  const std::vector<NameCase> cases = {
      {"../evil.exe", "", "ruta fuera del destino: ../evil.exe"},
      {"a/../../x", "", "ruta fuera del destino: a/../../x"},
      {"..", "", "ruta fuera del destino: .."},
      {"a/b/../../..", "", "ruta fuera del destino: a/b/../../.."},
      {"a/../b", "b", ""},
      {"./", ".", ""},
      {"", ".", ""},
      {"a//b/./c/", "a/b/c", ""},
      {"..a/b", "..a/b", ""},
      {"a/..b", "a/..b", ""},
      {"/abs/frpc", "", "ruta absoluta en el archivo: /abs/frpc"},
      {"/", "", "ruta absoluta en el archivo: /"},
      // A backslash is an ordinary character of a POSIX name; a drive letter is not special.
      {"..\\evil", "..\\evil", ""},
      {"C:/evil", "C:/evil", ""},
  };
  for (const auto& c : cases) {
    // The rules are passed in rather than taken from the host, so both tables run on one platform.
    const auto cleaned = detail::CleanEntryName(c.entry_name, PathRules::kPosix);
    if (c.cleaned.empty()) {
      EXPECT_EQ(ErrorOf(cleaned), c.error) << c.entry_name;
    } else {
      // The assertion has to stop the test here, because the next line dereferences the result.
      ASSERT_TRUE(cleaned) << c.entry_name << ": " << cleaned.error().message;
      EXPECT_EQ(*cleaned, c.cleaned) << c.entry_name;
    }
  }
}

// Both slashes separate components here and the cleaned name comes back with backslashes, so "a/b"
// becomes "a\b". A leading ".." is refused, but in "/../x" the root absorbs it and "x" remains.
// Drive letters and double-slash server names count as absolute; a single leading slash does not.
TEST(SafeTargetTest, CleansNamesAndRefusesThoseThatLeaveTheFolderByWindowsRules) {
  const std::vector<NameCase> cases = {
      {"../evil.exe", "", "ruta fuera del destino: ../evil.exe"},
      {"..\\evil.exe", "", "ruta fuera del destino: ..\\evil.exe"},
      {"a/../../x", "", "ruta fuera del destino: a/../../x"},
      {"a\\..\\b", "b", ""},
      {"a/../b", "b", ""},
      {"./", ".", ""},
      {"C:\\Windows\\evil.exe", "", "ruta absoluta en el archivo: C:\\Windows\\evil.exe"},
      {"c:/evil.exe", "", "ruta absoluta en el archivo: c:/evil.exe"},
      {"\\\\servidor\\recurso\\x", "", "ruta absoluta en el archivo: \\\\servidor\\recurso\\x"},
      {"//servidor/recurso/x", "", "ruta absoluta en el archivo: //servidor/recurso/x"},
      // A root without a drive stays under the folder the name is joined to.
      {"\\x\\frpc.exe", "x\\frpc.exe", ""},
      {"/../x", "x", ""},
      {"a/b", "a\\b", ""},
  };
  for (const auto& c : cases) {
    const auto cleaned = detail::CleanEntryName(c.entry_name, PathRules::kWindows);
    if (c.cleaned.empty()) {
      EXPECT_EQ(ErrorOf(cleaned), c.error) << c.entry_name;
    } else {
      ASSERT_TRUE(cleaned) << c.entry_name << ": " << cleaned.error().message;
      EXPECT_EQ(*cleaned, c.cleaned) << c.entry_name;
    }
  }
}

TEST(SafeTargetTest, JoinsTheCleanedNameToTheFolder) {
  const fs::path folder = "/tmp/destino";
  EXPECT_EQ(*SafeTarget(folder, "a/../b"), folder / "b");
  EXPECT_EQ(*SafeTarget(folder, "./"), folder);
  EXPECT_EQ(*SafeTarget(folder, "x/y/frpc"), folder / "x" / "y" / "frpc");
  // The target would be "/tmp/destino2/x", whose text begins with "/tmp/destino". A check by
  // string prefix alone would let it through.
  EXPECT_FALSE(SafeTarget(folder, "../destino2/x"));
}

// Every path under `root`, relative, with a mark for folders and links.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The status is that of the link itself, so a link to a folder is marked "@" and not "/".
    const auto status = it->symlink_status();
    std::string mark = fs::is_symlink(status) ? "@" : fs::is_directory(status) ? "/" : "";
    paths.insert(fs::relative(it->path(), root).string() + mark);
  }
  return paths;
}

// The destination sits one level inside `outside_`, so an entry that climbs a single step lands
// where Tree(outside_) can see it. Archives are written beside `outside_`, in `dir_`, and
// therefore never appear in those listings.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    fs::create_directories(folder_);
    fs::create_directories(outside_);
  }
  fs::path Archive(const std::string& format, const Json& entries) {
    const fs::path path = dir_ / ("archive." + format);
    BuildArchive(path, Json{{"format", format}, {"entries", entries}});
    return path;
  }
  // `mode` reaches only the tar extractor; for a zip it is ignored.
  Result<void> Extract(const std::string& format, const Json& entries, std::optional<fs::perms> mode = std::nullopt,
                       UnpackLimits limits = {}) {
    const auto archive = Archive(format, entries);
    if (format == "zip") return ExtractZip(archive, folder_, limits);
    return ExtractTarGz(archive, folder_, mode, limits);
  }

  // Declaration order matters: `outside_` is built from `dir_` and `folder_` from `outside_`, all
  // before the constructor body creates the folders.
  TempDir dir_;
  fs::path outside_ = dir_ / "outside";
  fs::path folder_ = outside_ / "folder";
};

// The entries cover parents that have no entry of their own ("hondo/mas/abajo/x") and one that
// names the destination itself ("./"), which adds nothing to the tree. The file stored as 0644
// must come out as 0755 in both formats, although only the tar call is given that mode.
TEST_F(ExtractTest, UnpacksFoldersAndFilesOfBothFormats) {
  const Json entries = Json::array({
      {{"name", "frp/"}, {"type", "dir"}},
      {{"name", "frp/frpc"}, {"data", "programa"}, {"mode", 0644}},
      {{"name", "a/../b"}, {"data", "be"}},
      {{"name", "./"}, {"type", "dir"}},
      {{"name", "hondo/mas/abajo/x"}, {"data", "equis"}},
  });
  for (const std::string format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    // Starting from an empty folder keeps files left by the first format from satisfying the
    // checks of the second.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_TRUE(Extract(format, entries, fs::perms(0755)));
    EXPECT_EQ(Tree(folder_), (std::set<std::string>{"frp/", "frp/frpc", "b", "hondo/", "hondo/mas/", "hondo/mas/abajo/",
                                                    "hondo/mas/abajo/x"}));
    EXPECT_EQ(ReadTestFile(folder_ / "frp/frpc"), "programa");
    EXPECT_EQ(fs::status(folder_ / "frp/frpc").permissions(), fs::perms(0755));
    EXPECT_EQ(ReadTestFile(folder_ / "b"), "be");
    EXPECT_EQ(Tree(outside_).size(), Tree(folder_).size() + 1);  // only "folder/" itself besides
  }
}

TEST_F(ExtractTest, AnUnsafeEntryStopsTheUnpackWithTheNameAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../evil.exe", "ruta fuera del destino: ../evil.exe"},
      {"a/../../x", "ruta fuera del destino: a/../../x"},
      {"/abs/evil", "ruta absoluta en el archivo: /abs/evil"},
  };
  for (const std::string format : {"zip", "tar.gz"}) {
    for (const auto& [name, message] : cases) {
      SCOPED_TRACE(format + " " + name);
      const auto result = Extract(format, Json::array({{{"name", name}, {"data", "mal"}}}));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, message);
      // Listing from the parent proves two things at once: the destination stayed empty and
      // nothing appeared next to it.
      EXPECT_EQ(Tree(outside_), (std::set<std::string>{"folder/"}));
    }
  }
}

// If the link "salida" were created, "../.." would lead from the destination to `dir_`, and
// "salida/fuera" would be written as `dir_`/fuera. With the link skipped, "salida" is made as a
// plain folder to hold the file.
TEST_F(ExtractTest, LinksInATarAreSkippedAndNothingIsMadeOutside) {
  const Json entries = Json::array({
      {{"name", "salida"}, {"type", "symlink"}, {"target", "../.."}},
      {{"name", "salida/fuera"}, {"data", "dentro de todos modos"}},
      {{"name", "duro"}, {"type", "hardlink"}, {"target", "/etc/hostname"}},
      {{"name", "otro"}, {"type", "symlink"}, {"target", "/etc/hostname"}},
      {{"name", "frpc"}, {"data", "programa"}},
  });
  ASSERT_TRUE(Extract("tar.gz", entries, fs::perms(0755)));
  EXPECT_EQ(Tree(folder_), (std::set<std::string>{"salida/", "salida/fuera", "frpc"}));
  // The four are "folder/", "folder/salida/", "folder/salida/fuera" and "folder/frpc".
  EXPECT_EQ(Tree(outside_).size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ / "fuera"));
}

// A zip stores a link's target as the entry's data, so the exact tree also shows that "enlace" was
// not written out as a regular file containing "/etc".
TEST_F(ExtractTest, LinksInAZipAreSkippedToo) {
  const Json entries = Json::array({
      {{"name", "enlace"}, {"type", "symlink"}, {"target", "/etc"}},
      {{"name", "frpc"}, {"data", "programa"}},
  });
  ASSERT_TRUE(Extract("zip", entries));
  EXPECT_EQ(Tree(folder_), (std::set<std::string>{"frpc"}));
}

// Without a fixed mode the entry's bits are masked: 0777 & 0755 gives 0755, while 0700 and 0644
// pass unchanged because the mask already contains them.
TEST_F(ExtractTest, TarFileModesAreFixedOrTheEntrysOwnMaskedWith0755) {
  const Json entries = Json::array({
      {{"name", "abierto"}, {"data", "a"}, {"mode", 0777}},
      {{"name", "privado"}, {"data", "p"}, {"mode", 0700}},
      {{"name", "lectura"}, {"data", "l"}, {"mode", 0644}},
  });
  ASSERT_TRUE(Extract("tar.gz", entries, std::nullopt));
  EXPECT_EQ(fs::status(folder_ / "abierto").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(folder_ / "privado").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder_ / "lectura").permissions(), fs::perms(0644));
  // This unpacks over the files of the first run, so it also shows that a file already present
  // ends up with the fixed mode.
  ASSERT_TRUE(Extract("tar.gz", entries, fs::perms(0755)));
  EXPECT_EQ(fs::status(folder_ / "privado").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(folder_ / "lectura").permissions(), fs::perms(0755));
}

TEST_F(ExtractTest, NamesWithNonAsciiCharactersKeepTheirUtf8Bytes) {
  const Json entries = Json::array({{{"name", "carpeta-ñandú/frpc"}, {"data", "programa"}}});
  for (const std::string format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_TRUE(Extract(format, entries, fs::perms(0755)));
    // The lookup uses the same literal as the entry, so a name re-encoded on the way to disk would
    // not be found.
    EXPECT_EQ(ReadTestFile(folder_ / "carpeta-ñandú" / "frpc"), "programa");
  }
}

TEST_F(ExtractTest, AnArchiveThatUnpacksPastTheLimitsFails) {
  UnpackLimits limits;
  limits.max_total_bytes = 1 << 20;
  limits.max_entries = 10;
  // Each file of 600 KiB fits under the 1 MiB limit alone; together they make 1200 KiB against
  // 1024, so the limit must apply to the running total.
  const Json big = Json::array({{{"name", "a"}, {"size", 600 * 1024}}, {{"name", "b"}, {"size", 600 * 1024}}});
  Json many = Json::array();
  // Eleven tiny entries exceed the count of ten while staying far below the byte limit, so only
  // the entry check can fail.
  for (int i = 0; i < 11; ++i) many.push_back({{"name", "f" + std::to_string(i)}, {"data", "x"}});
  for (const std::string format : {"zip", "tar.gz"}) {
    SCOPED_TRACE(format);
    auto too_big = Extract(format, big, fs::perms(0755), limits);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "el archivo pasa de 1 MiB al descomprimirlo");
    auto too_many = Extract(format, many, fs::perms(0755), limits);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message, "el archivo trae más de 10 entradas");
  }
  // Pins the defaults used by callers that pass no limits: 1 GiB in total and 100000 entries.
  const UnpackLimits defaults;
  EXPECT_EQ(defaults.max_total_bytes, std::uint64_t{1} << 30);
  EXPECT_EQ(defaults.max_entries, 100000u);
}

TEST_F(ExtractTest, ATarThatIsNotGzipCompressedIsRefused) {
  const auto plain = Archive("tar", Json::array({{{"name", "frpc"}, {"data", "x"}}}));
  const auto zip = Archive("zip", Json::array({{{"name", "frpc"}, {"data", "x"}}}));
  for (const auto& archive : {plain, zip}) {
    auto result = ExtractTarGz(archive, folder_, fs::perms(0755));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "leer " + archive.string() + ": no está comprimido con gzip");
  }
  const auto tar_gz = Archive("tar.gz", Json::array({{{"name", "frpc"}, {"data", "x"}}}));
  auto not_zip = ExtractZip(tar_gz, folder_);
  ASSERT_FALSE(not_zip);
  // Only the start of the message is compared, so the reason after the path may vary.
  EXPECT_TRUE(not_zip.error().message.starts_with("leer " + tar_gz.string() + ": ")) << not_zip.error().message;
  // Covers all three refusals above, since they share this destination and nothing clears it in
  // between.
  EXPECT_TRUE(Tree(folder_).empty());
}

}  // namespace
}  // namespace nexadel::release
