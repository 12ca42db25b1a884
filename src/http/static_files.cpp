/*
 * Answers a request for one file on disk, with its content type, modification date, conditional
 * headers and byte ranges. ServeFile drives the rest: it finds the type by name or from the first
 * bytes, lets CheckPreconditions answer early, parses the Range header, and then sends the ranges
 * or the whole file. The response header is shared along this path: fields are set first, and some
 * are removed or replaced again before WriteHead, which must run once and before the body. The
 * date functions serve both the Last-Modified field and the conditions compared with it.
 */
#include "http/static_files.h"

#include <array>
#include <charconv>
#include <fstream>

#include "crypto/crypto.h"
#include "common/strings.h"

namespace nexadel::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::size_t kSniffBytes = 512;
// The buffer size of CopyRange and also the amount sent between two flushes.
constexpr std::size_t kChunkBytes = 32 * 1024;

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case here, because ContentTypeForName lowers the file's extension and
// then compares exactly.
constexpr std::array kExtensionTypes = {
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".bmp", "image/bmp"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".csv", "text/csv; charset=utf-8"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".htm", "text/html; charset=utf-8"},
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".ico", "image/x-icon"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".map", "application/json"},
    ExtensionType{".md", "text/markdown; charset=utf-8"},
    ExtensionType{".mjs", "text/javascript; charset=utf-8"},
    ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".mp4", "video/mp4"},
    ExtensionType{".otf", "font/otf"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".ttf", "font/ttf"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".webm", "video/webm"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".woff", "font/woff"},
    ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".xml", "text/xml; charset=utf-8"},
    ExtensionType{".zip", "application/zip"},
};

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// An HTML tag signature: the tag name followed by a space or ">".
bool HtmlSignature(std::string_view data, std::string_view tag) {
  // A text that ends right after the tag does not match, as there is no following byte to read.
  // That byte keeps "<B" from matching "<BLOCK>".
  if (!StartsWithIgnoringCase(data, tag) || data.size() == tag.size()) return false;
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

bool BinaryByte(unsigned char c) {
  // Leaves out tab, line feed, form feed, carriage return and escape (0x1B), which occur in text.
  // Bytes from 0x80 up are not counted either, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Sunday comes first because weekday::c_encoding() gives 0 for it. The entries are whole literals,
// so their data() ends in a NUL as "%s" needs.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The position plus one is the month's number; formatting and parsing both rely on this order.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> Number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end is compared as well: "12x"
  // gives nothing instead of 12. A value too large for int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<int> MonthNumber(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// "08:49:37"
std::optional<seconds> TimeOfDay(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = Number(text.substr(0, 2)), m = Number(text.substr(3, 2)), s = Number(text.substr(6, 2));
  // Second 60 is let through for leap seconds; "23:59:60" adds up to 86400 seconds, midnight of
  // the next day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return hours(*h) + minutes(*m) + seconds(*s);
}

std::optional<WallTime> Compose(int year, int month, int day, seconds time_of_day) {
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Without this test sys_days would carry a day past the month's end onward: 30 February 2023
  // would become 2 March.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + time_of_day;
}

// Runs of spaces count as one separator, which the padded day of the asctime form ("Nov  6")
// needs. The words are views into `text`.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// For an unsigned type from_chars takes no minus sign, so "-5" gives nothing, as does a number
// beyond 64 bits.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// HTTP dates carry no fractions. A file changed at 10.7 seconds is announced as 10, and without
// rounding down it would look newer than the date a client sends back.
WallTime WholeSeconds(WallTime time) { return floor<seconds>(time); }

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
  // The last position is inclusive: start 0 and length 500 of 1234 give "bytes 0-499/1234". The
  // length must be at least 1.
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
         std::to_string(size);
}

// The outcome of the conditional headers: go on (with the Range header still in
// force or not), or the answer is already given.
struct Preconditions {
  // True once WriteHead has run; the caller must then write nothing more.
  bool answered = false;
  // False makes ServeFile ignore the Range header and send the whole file.
  bool use_range = true;
};

// Each pair of headers is an either-or: when If-Match is present If-Unmodified-Since is not looked
// at, and If-None-Match likewise displaces If-Modified-Since even when it does not match. A date
// that can't be parsed sets no condition. The If-Range test comes last because it only decides how
// the file is sent.
Preconditions CheckPreconditions(const Request& request, ResponseWriter& response, WallTime modified) {
  const Headers& in = request.headers;
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  const WallTime modified_seconds = WholeSeconds(modified);
  // No entity tags are made for files: "*" is the only tag that matches.
  bool precondition_failed = false;
  if (in.Has("If-Match")) {
    precondition_failed = in.Get("If-Match").find('*') == std::string_view::npos;
  } else if (auto since = ParseHttpDate(in.Get("If-Unmodified-Since"))) {
    precondition_failed = modified_seconds > *since;
  }
  if (precondition_failed) {
    response.WriteHead(412);
    return {true, false};
  }
  bool not_modified = false;
  if (in.Has("If-None-Match")) {
    not_modified = in.Get("If-None-Match").find('*') != std::string_view::npos;
  } else if (get_or_head) {
    if (auto since = ParseHttpDate(in.Get("If-Modified-Since"))) not_modified = modified_seconds <= *since;
  }
  if (not_modified) {
    // "Not modified" is an answer for reads only; for other methods the same match means that the
    // condition failed.
    if (!get_or_head) {
      response.WriteHead(412);
    } else {
      // A 304 has no body to describe, so the type set by ServeFile goes, while Last-Modified
      // stays.
      response.Header().Remove("Content-Type");
      response.WriteHead(304);
    }
    return {true, false};
  }
  const std::string_view if_range = TrimView(in.Get("If-Range"));
  if (!in.Has("Range") || if_range.empty()) return {false, true};
  // A quoted or "W/" value is an entity tag, which files don't have, so it can't match and the
  // whole file is sent. A date must equal the file's second exactly; a later one does not do.
  const auto date = if_range.starts_with('"') || if_range.starts_with("W/") ? std::nullopt : ParseHttpDate(if_range);
  return {false, date && *date == modified_seconds};
}

// Streams `length` bytes of the file from `start`. False when the file or the
// connection failed midway.
bool CopyRange(std::ifstream& file, std::uint64_t start, std::uint64_t length, ResponseWriter& response) {
  // An earlier read that ran into the end of the file leaves failbit set, and seekg would then
  // fail.
  file.clear();
  file.seekg(static_cast<std::streamoff>(start));
  std::string chunk(kChunkBytes, '\0');
  while (length > 0) {
    // The minimum is taken in 64 bits before narrowing. A length of 70000 is read as 32768, 32768
    // and 4464 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    file.read(chunk.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(file.gcount());
    // Nothing read means an error or a file that has become shorter since its size was taken;
    // without this exit the loop would not end.
    if (got == 0) return false;
    if (!response.Write(std::string_view(chunk.data(), got)) || !response.Flush()) return false;
    length -= got;
  }
  return true;
}

std::string Boundary() {
  // Random bytes make it very unlikely that the boundary line occurs inside a part, where it would
  // end the part too early for the reader.
  auto bytes = crypto::RandomBytes(16);
  return bytes ? crypto::HexEncode(*bytes) : std::string("3d6b6a416f9b5nexadel");
}

struct Part {
  std::string head;  // the part's boundary line and header fields
  ByteRange range;
};

// Expects at least one range, each non-empty and within `size`, as ParseRange delivers them. A
// single range is sent as a plain body; several become a multipart body whose part headers are
// built first, since Content-Length must be known before WriteHead.
void SendRanges(const Request& request, ResponseWriter& response, std::ifstream& file, std::uint64_t size,
                std::string_view content_type, const std::vector<ByteRange>& ranges) {
  Headers& headers = response.Header();
  const bool head_only = request.method == "HEAD";
  if (ranges.size() == 1) {
    headers.Set("Content-Range", ContentRange(ranges[0], size));
    headers.Set("Content-Length", std::to_string(ranges[0].length));
    response.WriteHead(206);
    if (!head_only) CopyRange(file, ranges[0].start, ranges[0].length, response);
    return;
  }
  const std::string boundary = Boundary();
  std::vector<Part> parts;
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    // The line break that closes the previous part's data belongs to the next boundary, so the
    // first part has none.
    std::string head = parts.empty() ? "" : "\r\n";
    head += "--" + boundary + "\r\nContent-Range: " + ContentRange(range, size) + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
    head += "\r\n";
    total += head.size() + range.length;
    parts.push_back({std::move(head), range});
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  // The closing line counts too: with a boundary of 32 characters it is 2 + 2 + 32 + 2 + 2 = 40
  // bytes.
  total += closing.size();
  // Replaces the file's own type, which now stands in the header of each part.
  headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  headers.Set("Content-Length", std::to_string(total));
  response.WriteHead(206);
  if (head_only) return;
  for (const Part& part : parts) {
    // After a failure the closing line is left out, so the body stays shorter than announced
    // instead of looking complete.
    if (!response.Write(part.head) || !CopyRange(file, part.range.start, part.range.length, response)) return;
  }
  response.Write(closing);
}

}  // namespace

std::string_view ContentTypeForName(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the last extension counts and its case does not: "a.min.JS" is looked up as ".js". An
  // empty result tells ServeFile to look at the content.
  const std::string extension = AsciiLower(file_name.substr(dot));
  for (const ExtensionType& entry : kExtensionTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  // Tested at offset 0, before white space is skipped. The entries that begin with a NUL need
  // their explicit length: a plain literal would give an empty prefix, which matches everything.
  static constexpr Signature kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
      {"OggS\x00", "application/ogg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
  };
  for (const Signature& signature : kExact) {
    if (data.starts_with(signature.prefix)) return signature.type;
  }
  // Bytes 4 to 7 hold a length that differs from file to file, so they are skipped; 8 + 6 makes
  // the 14 bytes required.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Markup may follow white space, so the tags are tested on this shortened view, while the scan
  // for binary bytes below uses the whole data.
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HtmlSignature(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // One binary byte is enough to rule out text. Empty data has none and ends as plain text.
  for (unsigned char c : data) {
    if (BinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHttpDate(WallTime time) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 31 December 1969, 23:59:59.
  const auto day_point = floor<days>(time);
  const year_month_day date{day_point};
  const hh_mm_ss clock{floor<seconds>(time - day_point)};
  const weekday wd{day_point};
  // A date with a four-digit year takes 29 characters and the closing NUL.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kWeekdays[wd.c_encoding()].data(),
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1].data(),
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return text;
}

// The number of words and the place of the comma choose one of three forms. The weekday is not
// compared with the date.
std::optional<WallTime> ParseHttpDate(std::string_view text) {
  const std::vector<std::string_view> words = Words(TrimView(text));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (words.size() == 6 && words[0].size() == 4 && words[0].ends_with(',') && words[5] == "GMT") {
    const auto day = Number(words[1]), month = MonthNumber(words[2]), year = Number(words[3]);
    const auto time = TimeOfDay(words[4]);
    if (day && month && year && time && words[1].size() == 2 && words[3].size() == 4) {
      return Compose(*year, *month, *day, *time);
    }
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (words.size() == 4 && words[0].ends_with(',') && words[3] == "GMT" && words[1].size() == 9 &&
      words[1][2] == '-' && words[1][6] == '-') {
    const auto day = Number(words[1].substr(0, 2)), month = MonthNumber(words[1].substr(3, 3)),
               year = Number(words[1].substr(7, 2));
    const auto time = TimeOfDay(words[2]);
    if (!day || !month || !year || !time) return std::nullopt;
    // Two-digit years turn over at 70: 94 gives 1994, 70 gives 1970 and 69 gives 2069.
    return Compose(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, *time);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (words.size() == 5 && words[0].size() == 3) {
    const auto month = MonthNumber(words[1]), day = Number(words[2]), year = Number(words[4]);
    const auto time = TimeOfDay(words[3]);
    // The day may have one digit here, as this form pads it with a space that Words has dropped.
    if (!day || !month || !year || !time || words[4].size() != 4) return std::nullopt;
    return Compose(*year, *month, *day, *time);
  }
  return std::nullopt;
}

// An empty result without an error means that the whole file is to be sent. A malformed range
// fails the whole header, while one beyond the end is only dropped as long as another range can be
// served.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::unexpected(RangeError::kInvalid);
  header.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view spec = TrimView(header.substr(0, comma));
    // Empty entries between commas are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      const std::string_view first = TrimView(spec.substr(0, dash)), last = TrimView(spec.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        const auto suffix = ParseCount(last);
        if (!suffix) return std::unexpected(RangeError::kInvalid);
        // "-500" of 1234 bytes gives start 734 and length 500. The minimum stops a suffix longer
        // than the file from wrapping below zero, so "-5000" selects the whole file.
        range.start = size - std::min(*suffix, size);
        range.length = size - range.start;
        // An empty suffix (or any suffix of an empty body) selects nothing.
        if (range.length == 0) {
          no_overlap = true;
        } else {
          ranges.push_back(range);
        }
      } else {
        const auto start = ParseCount(first);
        if (!start) return std::unexpected(RangeError::kInvalid);
        // For an empty file this holds for each start, so size - 1 below is not reached with size
        // 0.
        if (*start >= size) {
          no_overlap = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - *start;
          } else {
            const auto end = ParseCount(last);
            if (!end || *start > *end) return std::unexpected(RangeError::kInvalid);
            // The end is inclusive and cut to the last byte: "1000-2000" of 1234 gives 1233 - 1000
            // + 1 = 234.
            range.length = std::min(*end, size - 1) - *start + 1;
          }
          ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

void ServeFile(const Request& request, ResponseWriter& response, const fs::path& path) {
  // Looks at the URL and not at the file, so a folder URL that was mapped to its index.html is
  // served, and the redirect to "./" does not loop.
  if (request.path.ends_with("/index.html")) {
    std::string location = "./";
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    response.Header().Set("Location", location);
    response.WriteHead(301);
    return;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  const auto modified_at = fs::last_write_time(path, ec);
  std::ifstream file(path, std::ios::binary);
  if (ec || !file) {
    WritePlainError(response, 500, "no se pudo leer el archivo");
    return;
  }
  const WallTime modified = time_point_cast<system_clock::duration>(file_clock::to_sys(modified_at));
  std::string_view content_type = ContentTypeForName(path.filename().string());
  if (content_type.empty()) {
    std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes)), '\0');
    file.read(first.data(), static_cast<std::streamsize>(first.size()));
    // Cut to what was really read, so that the filler zeros don't count as binary bytes.
    first.resize(static_cast<std::size_t>(file.gcount()));
    content_type = SniffContentType(first);
  }
  Headers& headers = response.Header();
  headers.Set("Content-Type", content_type);
  // A time at or before the epoch is not announced as a modification date.
  if (modified > WallTime{}) headers.Set("Last-Modified", FormatHttpDate(modified));
  const Preconditions preconditions = CheckPreconditions(request, response, modified);
  if (preconditions.answered) return;
  auto ranges = ParseRange(preconditions.use_range ? request.headers.Get("Range") : "", size);
  if (!ranges) {
    // Both fields describe the file, but the body is now an error text.
    headers.Remove("Content-Type");
    headers.Remove("Last-Modified");
    if (ranges.error() == RangeError::kNoOverlap) headers.Set("Content-Range", "bytes */" + std::to_string(size));
    WritePlainError(response, 416,
                    ranges.error() == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  std::uint64_t ranged_bytes = 0;
  for (const ByteRange& range : *ranges) ranged_bytes += range.length;
  headers.Set("Accept-Ranges", "bytes");
  // Ranges that add up to more than the file are answered with the whole file: "bytes=0-,0-" on
  // 1000 bytes asks for 2000.
  if (!ranges->empty() && ranged_bytes <= size) {
    SendRanges(request, response, file, size, content_type, *ranges);
    return;
  }
  headers.Set("Content-Length", std::to_string(size));
  response.WriteHead(200);
  // HEAD gets the same header fields, with the length of the body it does not receive. CopyRange
  // seeks back to 0, which matters after the sniffing read.
  if (request.method != "HEAD") CopyRange(file, 0, size, response);
}

}  // namespace nexadel::http
