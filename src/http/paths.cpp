/*
 * Takes request targets apart and turns URL paths into decoded, canonical or escaped text; the
 * functions keep no state. SplitTarget yields parts that are still encoded, and decoding has to
 * come before cleaning, because an encoded ".." passes CleanPath and CleanSitePath as an ordinary
 * segment. EscapePath goes the other way, from a decoded path back to URL text. The two cleaning
 * functions share one splitter and one resolver and differ in their separators and in how they
 * treat the end of the path.
 */
#include "http/paths.h"

#include <vector>

namespace nexadel::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Joins segments after resolving "." and ".." ("" segments are dropped).
std::string JoinResolved(const std::vector<std::string_view>& segments) {
  // The views point into the caller's text, which must live until the join below. Popping only
  // when something is left stops ".." at the top: "/../a/b/../c" gives "/a/c".
  std::vector<std::string_view> kept;
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::vector<std::string_view> SplitAny(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "<=" lets a closing separator yield a last empty part: "a/" gives "a" and "".
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':        // sub-delimiters
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https" && scheme != "HTTP" && scheme != "HTTPS") return std::nullopt;
    target.remove_prefix(scheme_end + 3);
    const std::size_t path_start = target.find_first_of("/?");
    TargetParts parts{"/", "", std::string(target.substr(0, path_start))};
    if (path_start == std::string_view::npos) return parts;
    target.remove_prefix(path_start);
    if (!target.starts_with('?')) {
      const std::size_t question = target.find('?');
      parts.raw_path = std::string(target.substr(0, question));
      if (question == std::string_view::npos) return parts;
      target.remove_prefix(question);
    }
    parts.raw_query = std::string(target.substr(1));
    return parts;
  }
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return TargetParts{std::string(target), "", ""};
  return TargetParts{std::string(target.substr(0, question)), std::string(target.substr(question + 1)), ""};
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Rejects a cut-off escape before text[i + 2] is read: "%4" has size 2, and 0 + 2 >= 2. "%41"
    // passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = JoinResolved(SplitAny(path, "/"));
  // JoinResolved drops the empty last segment, so the slash is put back here; the root is left out
  // because it would become "//".
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string CleanSitePath(std::string_view rest) {
  const std::string cleaned = JoinResolved(SplitAny(rest, "/\\"));
  return cleaned == "/" ? "/index.html" : cleaned;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
  // index outside kHex.
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nexadel::http
