/*
 * Calls the static file helpers directly with in-memory values: a content type from a name or from
 * leading bytes, HTTP dates written and read back, and a Range header turned into offsets and
 * lengths. Most tests walk a table and stream the failing input into the message, so a broken row
 * can be found at once. They share no state and may run in any order.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

namespace nexadel::http {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

TEST(StaticFilesTest, ContentTypeFromTheExtension) {
  struct Case {
    std::string_view name, type;
  };
  // Letter case in the extension makes no difference. The last two rows fix the answer for a name
  // with no extension or an unknown one: an empty type, not a default.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"a.HTM", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},       {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},                  {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},                     {"i.JPEG", "image/jpeg"},
      {"i.gif", "image/gif"},                      {"i.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},             {"t.txt", "text/plain; charset=utf-8"},
      {"d.pdf", "application/pdf"},                {"m.wasm", "application/wasm"},
      {"f.woff", "font/woff"},                     {"f.woff2", "font/woff2"},
      {"sin_extension", ""},                       {"raro.xyz", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
}

TEST(StaticFilesTest, SniffsTheFirstBytes) {
  struct Case {
    std::string_view bytes, type;
  };
  // Rows with a zero byte need an explicit length, or the view would end at that byte. The wasm
  // and "ab" literals are split because the next letter is a hex digit: "\x00a" would be read as
  // one character.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"%PDF-1.7", "application/pdf"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hola</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"wOF2....", "font/woff2"},
      {std::string_view("\x00" "asm\x01\x00\x00\x00", 8), "application/wasm"},
      {"hola, mundo\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string_view("ab\x00" "cd", 5), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.type) << c.bytes;
}

TEST(StaticFilesTest, HttpDatesInTheirThreeForms) {
  const WallTime expected = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  EXPECT_EQ(FormatHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded: 37.9 seconds is still written as 37.
  EXPECT_EQ(FormatHttpDate(expected + milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  // The two-digit year 94 has to come back as 1994.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  // The near misses are a zone other than GMT, a day that February lacks, hour 25 and a day
  // without its leading zero.
  for (std::string_view bad : {"", "ayer", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 31 Feb 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(StaticFilesTest, ParsesByteRanges) {
  struct Case {
    std::string_view header;
    std::expected<std::vector<ByteRange>, RangeError> ranges;
  };
  using R = std::vector<ByteRange>;
  const auto invalid = std::unexpected(RangeError::kInvalid);
  const auto none = std::unexpected(RangeError::kNoOverlap);
  // All rows assume 10 bytes, so the last position is 9. "-3" starts at 10 - 3 = 7, "-30" shrinks
  // to the whole content, and "8-20" keeps 2 bytes. A range outside the content is dropped if
  // another one fits; kNoOverlap is for when none does.
  const Case cases[] = {
      {"", R{}},
      {"bytes=0-4", R{{0, 5}}},
      {"bytes=5-", R{{5, 5}}},
      {"bytes=-3", R{{7, 3}}},
      {"bytes=-30", R{{0, 10}}},
      {"bytes=8-20", R{{8, 2}}},
      {"bytes=0-0, 2-3 ,", R{{0, 1}, {2, 2}}},
      {"bytes=10-", none},
      {"bytes=10-12, 20-", none},
      {"bytes=-0", none},
      {"bytes=3-1", invalid},
      {"bytes=x-1", invalid},
      {"bytes=1", invalid},
      {"bytes=--1", invalid},
      {"items=0-1", invalid},
      {"bytes=0-1, 10-, 3-4", R{{0, 2}, {3, 2}}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseRange(c.header, 10);
    // This must stop the test on a mismatch, because the lines below read the error or the value
    // of both sides.
    ASSERT_EQ(parsed.has_value(), c.ranges.has_value()) << c.header;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), c.ranges.error()) << c.header;
      continue;
    }
    ASSERT_EQ(parsed->size(), c.ranges->size()) << c.header;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      EXPECT_EQ((*parsed)[i].start, (*c.ranges)[i].start) << c.header;
      EXPECT_EQ((*parsed)[i].length, (*c.ranges)[i].length) << c.header;
    }
  }
}

}  // namespace
}  // namespace nexadel::http
