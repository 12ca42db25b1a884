/*
 * Byte-level helpers for template ids and SQL text; none of them parses SQL. ParametrosUsados does
 * not skip string literals, so a caller that must ignore colons inside them has to pass the text
 * through BlanquearLiterales first.
 */
#include "plantillas/sql_texto.h"

#include "common/strings.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillas {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool NameStart(char c) { return Lower(c) || c == '_'; }
bool NameRest(char c) { return Lower(c) || Digit(c) || c == '_'; }
bool WordOrColon(char c) { return c == ':' || c == '_' || Digit(c) || Lower(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IdValido(std::string_view id) {
  if (id.size() < 2 || id.size() > 41 || !Lower(id[0])) return false;
  for (std::size_t i = 1; i < id.size(); ++i) {
    if (!NameRest(id[i])) return false;
  }
  return true;
}

// Drops lines that hold only a "--" comment, then trims and removes one closing semicolon: "--
// a\nSELECT 1;" gives "SELECT 1". A comment after code on the same line stays.
std::string sentencia(std::string_view sql) {
  std::string kept;
  bool first = true;
  while (true) {
    const std::size_t newline = sql.find('\n');
    const std::string_view line = sql.substr(0, newline);
    if (!TrimView(line).starts_with("--")) {
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    if (newline == std::string_view::npos) break;
    sql.remove_prefix(newline + 1);
  }
  std::string_view text = TrimView(kept);
  if (text.ends_with(';')) {
    text.remove_suffix(1);
    text = TrimView(text);
  }
  return std::string(text);
}

std::string BlanquearLiterales(std::string_view sql) {
  std::string out(sql);
  bool inside = false;
  for (char& c : out) {
    if (c == '\'') {
      inside = !inside;
    } else if (inside) {
      c = ' ';
    }
  }
  return out;
}

std::vector<std::string> ParametrosUsados(std::string_view sql) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) {
    // Both colons of "a::b" fail: the first is followed by a colon, the second comes after one.
    if (sql[i] != ':' || (i > 0 && WordOrColon(sql[i - 1])) || !NameStart(sql[i + 1])) continue;
    std::size_t end = i + 2;
    while (end < sql.size() && NameRest(sql[end])) ++end;
    names.emplace_back(sql.substr(i + 1, end - i - 1));
    // The loop's ++i then resumes at the byte right after the name.
    i = end - 1;
  }
  return names;
}

}  // namespace nexadel::plantillas
