/*
 * Checks the text functions that work on a template's SQL and names, with tables of input and
 * expected output. They are free functions with no state between calls, so cases can be added in
 * any order. A failing row prints its text to tell which one it was.
 */
#include "plantillas/sql_texto.h"

#include <gtest/gtest.h>

#include "plantillas/catalogo.h"
#include "plantillas/quote.h"

namespace nexadel::plantillas {
namespace {

TEST(SentenciaTest, NormalizesProcessText) {
  struct Caso {
    std::string entrada;
    std::string salida;
  } casos[] = {
      {"-- comentario\n  -- otro\nSELECT 1;\n", "SELECT 1"},
      {"SELECT 1;;", "SELECT 1;"},
      {"SELECT 1 ; \n", "SELECT 1"},
      {"SELECT a, -- al final\r\n  b\r\nFROM t\r\n", "SELECT a, -- al final\r\n  b\r\nFROM t"},
      {"SELECT 1\n--;\n", "SELECT 1"},
      {"-- solo comentarios\n", ""},
      {"", ""},
  };
  // Whole comment lines go, even one holding a semicolon, while a comment after code stays with
  // its line ending. Just one final semicolon is dropped, so "SELECT 1;;" keeps the other.
  for (const Caso& caso : casos) EXPECT_EQ(sentencia(caso.entrada), caso.salida) << caso.entrada;
}

TEST(BlanquearLiteralesTest, BlanksOnlyInsideSingleQuotes) {
  EXPECT_EQ(BlanquearLiterales("SELECT 'a;b', :x"), "SELECT '   ', :x");
  // The doubled quote inside the literal stays, and text in double quotes is not blanked.
  EXPECT_EQ(BlanquearLiterales("'it''s' || \"c;d\""), "'  '' ' || \"c;d\"");
  // An unclosed literal is blanked to the end: the 12 characters after the quote become 12 spaces,
  // so the length holds.
  EXPECT_EQ(BlanquearLiterales("'sin cerrar ;"), "'" + std::string(12, ' '));
}

TEST(ParametrosUsadosTest, FollowsTheParameterPattern) {
  struct Caso {
    std::string sql;
    std::vector<std::string> nombres;
  } casos[] = {
      {":a", {"a"}},
      {"x = :uno AND y = :dos_2 OR :uno IS NULL", {"uno", "dos_2", "uno"}},
      {"CAST(x AS TEXT)::text", {}},
      {"a:b, 1:c, _:d, ::e", {}},
      {":Mayus", {}},
      {":aB", {"a"}},
      {"(:_x)", {"_x"}},
      {"\xC3\xA9:y", {"y"}},
      {":", {}},
      {"ab :c:d", {"c"}},
  };
  // Names come in order of appearance with repeats kept. A colon right after an ASCII letter,
  // digit, underscore or another colon starts no parameter, and a capital ends the name, so ":aB"
  // gives "a".
  for (const Caso& caso : casos) EXPECT_EQ(ParametrosUsados(caso.sql), caso.nombres) << caso.sql;
}

TEST(IdValidoTest, FollowsTheIdPattern) {
  EXPECT_TRUE(IdValido("ab"));
  EXPECT_TRUE(IdValido("financiero_total2"));
  // One letter plus 40 more is the longest id accepted, 41 characters; the next line goes one
  // over.
  EXPECT_TRUE(IdValido("a" + std::string(40, 'z')));
  EXPECT_FALSE(IdValido("a" + std::string(41, 'z')));
  EXPECT_FALSE(IdValido("a"));
  EXPECT_FALSE(IdValido("1ab"));
  EXPECT_FALSE(IdValido("_ab"));
  EXPECT_FALSE(IdValido("aB"));
  EXPECT_FALSE(IdValido("ab\n"));
  EXPECT_FALSE(IdValido("a-b"));
  EXPECT_FALSE(IdValido(""));
}

TEST(QuoteGoTest, QuotesLikeGo) {
  struct Caso {
    std::string entrada;
    std::string salida;
  } casos[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"dice \"hola\"", R"("dice \"hola\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"canción ≥ ñ 日本 😀", "\"canción ≥ ñ 日本 😀\""},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  // A stray byte is escaped as \xff, but a correctly encoded U+FFFD stays as it is, so the two
  // remain distinguishable.
  for (const Caso& caso : casos) EXPECT_EQ(QuoteGo(caso.entrada), caso.salida) << caso.salida;
}

}  // namespace
}  // namespace nexadel::plantillas
