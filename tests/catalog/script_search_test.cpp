/*
 * Tests script search from its text helpers up to the loaded catalog. Lowercasing, trimming and
 * word splitting are checked first, then the scoring of words against four lowercase texts, and
 * then whole searches that combine them. The catalog tests write manifest folders into a temporary
 * directory and call Load afterwards, so a script has to be on disk before the catalog is built.
 * Further cases map file paths back to scripts, and a final randomized test compares Search with a
 * plain scoring of all records.
 */
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/script_catalog.h"
#include "catalog/script_score.h"
#include "catalog/text_case.h"
#include "support/temp_dir.h"

namespace nexadel::catalog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::WriteTestFile;

TEST(UnicodeLower, LowersAccentedAndNonLatinCapitals) {
  struct Case {
    std::string text;
    std::string lower;
  };
  // Lowering can change the byte length: "ẞ" takes three bytes and "ß" two, and "İ" becomes a
  // plain "i" with no combining dot. Byte offsets in the lowered text therefore need not fit the
  // original.
  const std::vector<Case> cases = {
      {"Leer ARCHIVO", "leer archivo"},
      {"ÁÉÍÓÚ ÑÜ ÀÇÕ", "áéíóú ñü àçõ"},
      {"ĄĆĘŁŃŚŹŻ ŐŰ Ÿ", "ąćęłńśźż őű ÿ"},
      {"ΑΒΓΔ Ώ Ά", "αβγδ ώ ά"},
      {"ПРИВЕТ ЁЖ Ї", "привет ёж ї"},
      {"ẞ Ạ", "ß ạ"},
      {"İ", "i"},
      {"ß ñ 123 ¿¡", "ß ñ 123 ¿¡"},
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},  // invalid bytes pass through
  };
  for (const Case& c : cases) EXPECT_EQ(UnicodeLower(c.text), c.lower) << c.text;
}

TEST(TrimUnicodeSpace, TrimsNonAsciiWhiteSpaceToo) {
  // The escapes are U+00A0 (no-break space) and U+3000 (ideographic space) in UTF-8. They sit next
  // to ASCII blanks, so trimming has to handle both kinds in one run at either end.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 db_query\t\xe3\x80\x80"), "db_query");
  EXPECT_EQ(TrimUnicodeSpace(" \n "), "");
  EXPECT_EQ(TrimUnicodeSpace("é"), "é");
}

TEST(QueryWords, SplitsLowersAndFiltersWords) {
  struct Case {
    std::string query;
    std::vector<std::string> words;
  };
  // Repeats are dropped after lowering and the first position is kept, so "Copiar ARCHIVO copiar
  // archivo" gives two words. One-letter words and common Spanish words disappear. "?" splits even
  // inside a run of text, while "¿" and "¡" stay attached to their word; \x01 separates words but
  // \x7f does not.
  const std::vector<Case> cases = {
      {"leer un archivo, rápido.", {"leer", "archivo", "rápido"}},
      {"a y o", {}},
      {"Copiar ARCHIVO copiar archivo", {"copiar", "archivo"}},
      {"ÁRBOL Ñandú", {"árbol", "ñandú"}},
      {"¿Qué puertos?¡Ya!", {"¿qué", "puertos", "¡ya"}},
      {"file-copy db_query a/b", {"file-copy", "db_query", "a/b"}},
      {"tab\there\x01x\x7fz", {"tab", "here", "x\x7fz"}},
      {"el la los las un una de del al en y o que por para con es", {}},
      {"x, y. z? w! sql", {"sql"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(queryWords(c.query), c.words) << c.query;
}

TEST(ScoreRecord, AddsFiveThreeTwoOnePerWordAndPlace) {
  struct Case {
    std::vector<std::string> words;
    double score;
  };
  // The fields are name, description, path and source, worth 5, 3, 2 and 1. A place counts once
  // per word however often the word occurs there: "file_copy" appears twice in this path and still
  // adds only 2.
  const ScoredText text{"file_copy", "copia un archivo", "files/file_copy/file_copy.py", "import shutil\nsrc dst"};
  const std::vector<Case> cases = {
      {{"file_copy"}, 5 + 2},     // name and path
      {{"copia"}, 3},             // description
      {{"files"}, 2},             // path
      {{"shutil"}, 1},            // source
      {{"copy"}, 5 + 2},          // substring of name and path
      {{"nada"}, 0},
      {{"copia", "shutil"}, 4},
      {{"py"}, 5 + 2},            // inside "copy" and ".py"
  };
  // The failure message reads the first word, so a case needs at least one.
  for (const Case& c : cases) EXPECT_EQ(scoreRecord(c.words, text), c.score) << c.words.front();
  EXPECT_EQ(scoreRecord({"archivo"}, {"archivo", "archivo", "", ""}), 8);
  // A one-letter word scores here in all four places, 5 + 3 + 2 + 1; dropping short words is left
  // to queryWords.
  EXPECT_EQ(scoreRecord({"x"}, {"x", "x", "x", "x"}), 11);
}

// A library whose texts make the ranking easy to predict: the manifests hold only
// the keys, and the entry files hold the words named in `source`.
class CatalogSearchTest : public ::testing::Test {
 protected:
  // Name and description are pasted into the JSON unescaped, so they must not hold quotes or
  // backslashes.
  void AddScript(const std::string& folder, const std::string& name, const std::string& description,
                 const std::string& source = "") {
    WriteTestFile(dir / (folder + "/manifest.json"),
                  R"({"name":")" + name + R"(","description":")" + description +
                      R"(","language":"python","entry":"main.py"})");
    WriteTestFile(dir / (folder + "/main.py"), source);
  }

  // Keeps the order Search returned, so a comparison with ElementsAre checks ranking and scores
  // together.
  std::vector<std::pair<std::string, double>> Ranked(const std::string& query) {
    std::vector<std::pair<std::string, double>> ranked;
    for (const SearchHit& hit : catalog.Search(query)) ranked.emplace_back(hit.ScriptName, hit.Score);
    return ranked;
  }

  // The two database scripts tie on "sql" and the two file scripts on "archivo", which exposes the
  // order of equal scores; "zeta" supplies the accented capitals.
  void SetUp() override {
    AddScript("database/db_query", "db_query", "Consulta SQL de lectura");
    AddScript("database/db_execute", "db_execute", "Ejecuta SQL de escritura");
    AddScript("files/file_read", "file_read", "Lee un ARCHIVO de texto", "open(path)");
    AddScript("files/file_write", "file_write", "Escribe un archivo de texto", "open(path, 'w')");
    AddScript("system/zeta", "zeta", "Ñandú ÁRBOL");
    catalog = Load(dir.path());
  }

  // Declared before the catalog and so destroyed after it.
  TempDir dir;
  ScriptCatalog catalog;
};

TEST_F(CatalogSearchTest, ExactNameReturnsOnlyThatScriptWithTheTopScore) {
  // Capitals and the trailing space do not prevent an exact name match. Scored word by word,
  // db_query would get only 8: name 5, path 2 and manifest text 1.
  const std::vector<SearchHit> hits = catalog.Search("DB_QUERY ");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ScriptName, "db_query");
  EXPECT_EQ(hits[0].Score, 1e9);
  EXPECT_EQ(hits[0].Description, "Consulta SQL de lectura");
  EXPECT_EQ(hits[0].Language, "python");
  EXPECT_EQ(hits[0].RelativePath, "database/db_query/main.py");
}

TEST_F(CatalogSearchTest, RanksByScoreThenByName) {
  // "sql": description (3) + manifest text in the source (1) of both database scripts.
  EXPECT_THAT(Ranked("sql"), ElementsAre(std::pair{"db_execute", 4.0}, std::pair{"db_query", 4.0}));
  // "archivo" matches both file scripts equally although one writes it in capitals.
  EXPECT_THAT(Ranked("archivo"), ElementsAre(std::pair{"file_read", 4.0}, std::pair{"file_write", 4.0}));
  // "read": name 5, path 2, source (manifest) 1; "open" adds the source of both.
  EXPECT_THAT(Ranked("read open"), ElementsAre(std::pair{"file_read", 9.0}, std::pair{"file_write", 1.0}));
  // The repeated word counts once: the path gives 2, not 4, and the tie falls back to name order.
  EXPECT_THAT(Ranked("database database"), ElementsAre(std::pair{"db_execute", 2.0}, std::pair{"db_query", 2.0}));
}

TEST_F(CatalogSearchTest, MatchesAccentedCapitalsInAnyCase) {
  EXPECT_THAT(Ranked("árbol"), ElementsAre(std::pair{"zeta", 4.0}));
  EXPECT_THAT(Ranked("ÑANDÚ"), ElementsAre(std::pair{"zeta", 4.0}));
}

// A query can come to nothing in two ways: no words survive the filter, which must not be taken as
// matching everything, or a word survives but scores 0 in every script.
TEST_F(CatalogSearchTest, QueriesWithoutWordsOrMatchesFindNothing) {
  EXPECT_THAT(catalog.Search("a y o"), IsEmpty());
  EXPECT_THAT(catalog.Search(""), IsEmpty());
  EXPECT_THAT(catalog.Search("inexistente"), IsEmpty());
}

class ScriptNameForPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "inner" lies inside the folder of "outer", so a path can fall within two script folders at
    // once.
    for (const char* folder : {"files/file_copy", "files/file_move", "database/db_query", "tools/outer",
                               "tools/outer/inner"}) {
      const std::string name = fs::path(folder).filename().string();
      WriteTestFile(dir / (std::string(folder) + "/manifest.json"),
                    R"({"name":")" + name + R"(","language":"python","entry":"main.py"})");
    }
    // This manifest sits in the library root and has no folder of its own to be found in a path,
    // which is why "main.py" maps to no script below.
    WriteTestFile(dir / "manifest.json", R"({"name":"root_script","language":"python","entry":"main.py"})");
    catalog = Load(dir.path());
  }

  TempDir dir;
  ScriptCatalog catalog;
};

TEST_F(ScriptNameForPathTest, MapsAFileToTheScriptWhoseFolderHoldsIt) {
  struct Case {
    std::string path;
    std::string script;
  };
  // Folders match by whole segments, anywhere in the path and with either slash, and the deepest
  // one wins: "tools/outer/inner/x.py" gives "inner". "files/file_move_old" only begins like
  // "files/file_move", so it falls back to the first script under "files".
  const std::vector<Case> cases = {
      {"files/file_move/file_move.py", "file_move"},
      {"files/file_copy/file_copy.py", "file_copy"},
      {"/home/ana/library/files/file_move/sub/x.py", "file_move"},
      {"C:\\Users\\ana\\library\\files\\file_move\\file_move.py", "file_move"},
      {"database/db_query/db_query.py", "db_query"},
      {"tools/outer/inner/x.py", "inner"},
      {"tools/outer/x.py", "outer"},
      {"x/files/file_move", "file_move"},
      // Outside every script folder: the first script of the top folder.
      {"files/_shared/util.py", "file_copy"},
      {"files/file_move_old/x.py", "file_copy"},
      {"lib/tools/readme.md", "inner"},  // "inner" < "outer" in catalog order
      // No folder mentioned, or another letter case: no script.
      {"Files/file_move/x.py", ""},
      {"other/x.py", ""},
      {"main.py", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog.ScriptNameForPath(c.path), c.script) << c.path;
}

TEST_F(ScriptNameForPathTest, NamesAndCountFollowCatalogOrder) {
  // The order is by name, not by folder: "inner" precedes "outer" although its folder is the
  // deeper one, and the root script comes last.
  EXPECT_THAT(catalog.Names(), ElementsAre("db_query", "file_copy", "file_move", "inner", "outer", "root_script"));
  EXPECT_EQ(catalog.Count(), 6u);
  // Find ignores letter case and surrounding blanks but wants the whole name, so "file" finds
  // nothing. The assertion stops the test before the next line could dereference null.
  ASSERT_NE(catalog.Find(" FILE_COPY\t"), nullptr);
  EXPECT_EQ(catalog.Find(" FILE_COPY\t")->Name, "file_copy");
  EXPECT_EQ(catalog.Find("file"), nullptr);
}

}  // namespace
}  // namespace nexadel::catalog

namespace nexadel::catalog {
namespace {

// The search skips substring tests that its gram indexes show would fail. Over
// texts from a small alphabet (many shared pairs, triples and multi-byte letters)
// its scores must be exactly those of testing every word against every text.
TEST(CatalogSearchIndex, RanksExactlyAsTestingEveryText) {
  TempDir dir;
  // The fixed seed makes repeated runs of the same build draw the same texts and queries, so a
  // failure can be reproduced.
  std::mt19937 random(7);
  const std::vector<std::string> letters = {"a", "b", "c", "_", "é", "Ñ", "ab", "ca"};
  // Length is counted in bytes and whole letters are appended, so the result may run one byte
  // over: for length 2, "a" followed by "é" gives 3 bytes. The text stays valid UTF-8 and never
  // needs JSON escaping.
  const auto text = [&](std::size_t length) {
    std::string out;
    while (out.size() < length) out += letters[random() % letters.size()];
    return out;
  };
  for (int i = 0; i < 70; ++i) {
    const std::string folder = "g" + std::to_string(i % 4) + "/s" + std::to_string(i);
    // The random part has no digits, so the number at the end makes each name unique; the count of
    // 70 below relies on that.
    WriteTestFile(dir / (folder + "/manifest.json"), R"({"name":")" + text(6) + std::to_string(i) +
                                                         R"(","description":")" + text(40) +
                                                         R"(","language":"python","entry":"main.py"})");
    WriteTestFile(dir / (folder + "/main.py"), text(300) + "\n" + text(200));
  }
  const ScriptCatalog catalog = Load(dir.path());
  ASSERT_EQ(catalog.Count(), 70u);

  for (int q = 0; q < 300; ++q) {
    std::string query;
    for (int w = 0, words = 1 + static_cast<int>(random() % 3); w < words; ++w) query += text(2 + random() % 5) + " ";
    std::vector<std::pair<std::string, double>> expected;
    // Builds the reference ranking without Search, scoring each record in catalog order.
    for (const std::string& name : catalog.Names()) {
      const ScriptRecord& record = *catalog.Find(name);
      // The random texts contain capital "Ñ" while queryWords yields "ñ", so the texts are lowered
      // before they are compared.
      const std::string lower_name = UnicodeLower(record.Name), lower_description = UnicodeLower(record.Description),
                        lower_path = UnicodeLower(record.RelativePath), lower_source = UnicodeLower(record.SourceText);
      const double score =
          scoreRecord(queryWords(query), {lower_name, lower_description, lower_path, lower_source});
      if (score > 0) expected.emplace_back(name, score);
    }
    // Only scores are compared. The stable sort leaves equal scores in the name order of Names(),
    // the same tie rule Search follows.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, double>> actual;
    for (const SearchHit& hit : catalog.Search(query)) actual.emplace_back(hit.ScriptName, hit.Score);
    // A query that names a script takes the exact-match route, with one hit at 1e9, and could not
    // equal the word-by-word ranking.
    if (catalog.Find(query) == nullptr) {
      EXPECT_EQ(actual, expected) << query;
    }
  }
}

}  // namespace
}  // namespace nexadel::catalog
