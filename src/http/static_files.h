#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace nexadel::http {

// The content type of a file name's extension (".css", any letter case), or ""
// when the table has none.
std::string_view ContentTypeForName(std::string_view file_name);

// The content type told by the first bytes of a file (at most 512 are looked at):
// well-known signatures, else text or binary.
std::string_view SniffContentType(std::string_view first_bytes);

using WallTime = std::chrono::system_clock::time_point;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string FormatHttpDate(WallTime time);
// The three forms HTTP allows (IMF-fixdate, RFC 850, asctime); nothing otherwise.
std::optional<WallTime> ParseHttpDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeError {
  kInvalid,    // the header does not parse
  kNoOverlap,  // every range begins past the end
};

// The ranges of a "Range" header over a body of `size` bytes (an empty header
// gives none); ranges that begin past the end are dropped.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header, std::uint64_t size);

// Sends the file as a static-file server does: content type from the name or the
// first bytes, "Last-Modified" and the answers to conditional requests (304, 412),
// single and multiple byte ranges (206, 416), HEAD without a body. A request path
// ending in "/index.html" is sent to "./" (301) instead. The file is streamed,
// never read whole. Call from a handler that may block.
void ServeFile(const Request& request, ResponseWriter& response, const std::filesystem::path& file);

}  // namespace nexadel::http
