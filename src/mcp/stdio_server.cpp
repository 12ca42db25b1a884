/*
 * Serves MCP over a pair of streams, one message at a time. readStdioMessage looks at the first
 * non-blank byte to tell a JSON line from a header block and returns the bytes, an end flag or an
 * error in one StdioMessage. Serve passes the bytes to the Protocol, writes the reply in the
 * framing of the first message and only then looks at the end flag and the error. Reading and
 * handling share one thread, so a long tool call delays the next message.
 */
#include "mcp/stdio_server.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "common/strings.h"

namespace nexadel::mcp {
namespace {

constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// An int because peek returns the byte as 0 to 255; as a signed char the same byte would be
// negative and never match.
constexpr int kByteOrderMarkLead = 0xEF;

// Reads up to and including the next line feed; false when nothing was read
// before the input ended.
bool readLine(std::istream& in, std::string& line, bool& ended) {
  line.clear();
  std::getline(in, line);
  // getline sets eof only when the input ran out before a line feed. "abc" without one gives "abc"
  // with ended true; with one, the line feed is put back.
  ended = in.eof();
  if (!ended) line += '\n';
  return !(ended && line.empty());
}

// Go's strconv.Atoi error text, which the transport reports unchanged.
std::expected<long long, std::string> parseLength(const std::string& text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars knows no plus sign, so the sign is taken off by hand. The digits after it may not
  // start with another sign: "+5" gives 5, but "+-5" is refused.
  if (begin != end && (*begin == '+' || *begin == '-')) {
    const bool negative = *begin == '-';
    auto [ptr, ec] = std::from_chars(begin + 1, end, value);
    if (begin + 1 != end && ec == std::errc() && ptr == end && !(begin[1] == '+' || begin[1] == '-')) {
      return negative ? -value : value;
    }
  } else {
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (begin != end && ec == std::errc() && ptr == end) return value;
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected("strconv.Atoi: parsing \"" + text + "\": value out of range");
    }
  }
  return std::unexpected("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
}

// Reads `length` bytes as they arrive: the declared length never sizes a buffer
// before the bytes are there. Returns fewer bytes when the input ends first.
std::string readBody(std::istream& in, long long length) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string body;
  // The cast relies on the caller having refused negative lengths.
  auto remaining = static_cast<unsigned long long>(length);
  while (remaining > 0) {
    // A length of 150000 is read as 65536, 65536 and 18928 bytes.
    const std::size_t want = remaining < kChunk ? static_cast<std::size_t>(remaining) : kChunk;
    const std::size_t before = body.size();
    body.resize(before + want);
    in.read(body.data() + before, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Cuts off the part of the chunk that was not filled, so a short read leaves no zero bytes in
    // the body.
    body.resize(before + got);
    if (got < want) break;
    remaining -= got;
  }
  return body;
}

// `first_line` is the block's first line when the caller has read it already.
StdioMessage readHeaderMessage(std::istream& in, std::optional<std::string> first_line) {
  StdioMessage message{.framing = Framing::kHeader};
  long long length = -1;
  bool seen_length = false;
  std::string line;
  while (true) {
    if (first_line) {
      line = std::move(*first_line);
      first_line.reset();
    } else {
      bool ended = false;
      readLine(in, line, ended);
      if (ended) {
        // End of input inside a header block is a clean end, even mid-line.
        message.end_of_input = true;
        return message;
      }
    }
    const std::string_view trimmed = TrimView(line);
    // A blank line ends the block. Headers other than the length are passed over, and of several
    // lengths the last one counts.
    if (trimmed.empty()) break;
    // 15 is the length of "content-length:"; the name is compared in lower case, so
    // "Content-Length: 42" matches.
    if (AsciiLower(trimmed.substr(0, 15)) == "content-length:") {
      auto parsed = parseLength(Trim(trimmed.substr(15)));
      if (!parsed) {
        message.error = parsed.error();
        return message;
      }
      length = *parsed;
      seen_length = true;
    }
  }
  // parseLength accepts a minus sign, so a negative length has to be caught here, before readBody
  // converts it to unsigned.
  if (!seen_length || length < 0) {
    message.error = kUnexpectedEOF;
    return message;
  }
  std::string body = readBody(in, length);
  if (body.size() < static_cast<unsigned long long>(length)) {
    // Input that ends right after the headers is a clean end; a body cut off part way is an error.
    if (body.empty()) {
      message.end_of_input = true;
    } else {
      message.error = kUnexpectedEOF;
    }
    return message;
  }
  // With a length of 0 the bytes stay empty and no flag is set, so Serve skips the message and
  // reads on.
  message.bytes = std::move(body);
  return message;
}

// Can carry both bytes and the end flag, when the last line has no line feed.
StdioMessage lineMessage(std::string line, bool ended) {
  return StdioMessage{.bytes = Trim(line), .framing = Framing::kLine, .end_of_input = ended};
}

}  // namespace

StdioMessage readStdioMessage(std::istream& in) {
  while (true) {
    const int next = in.peek();
    if (next == std::char_traits<char>::eof()) return StdioMessage{.end_of_input = true};
    // Blank space between messages is consumed first, so it cannot decide the framing.
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') {
      in.get();
      continue;
    }
    std::string line;
    bool ended = false;
    if (next == '{') {
      readLine(in, line, ended);
      return lineMessage(std::move(line), ended);
    }
    if (next != kByteOrderMarkLead) return readHeaderMessage(in, std::nullopt);
    // A byte order mark before an object is a JSON message the handler refuses,
    // not a header line.
    readLine(in, line, ended);
    if (line.starts_with(kByteOrderMark) && TrimView(std::string_view(line).substr(kByteOrderMark.size())).starts_with('{')) {
      return lineMessage(std::move(line), ended);
    }
    if (ended) return StdioMessage{.framing = Framing::kHeader, .end_of_input = true};
    return readHeaderMessage(in, std::move(line));
  }
}

std::expected<void, std::string> writeStdioMessage(std::ostream& out, const std::string& reply, Framing framing) {
  if (framing == Framing::kHeader) {
    // The length counts bytes, not characters, so "ó" in UTF-8 adds 2.
    out << "Content-Length: " << reply.size() << "\r\n\r\n" << reply;
  } else {
    out << reply << '\n';
  }
  // Without the flush a reply could sit in the buffer while the client waits for it; it also
  // brings write errors out here.
  out.flush();
  if (!out) return std::unexpected("write /dev/stdout: " + std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

std::expected<void, std::string> StdioServer::Serve(std::istream& in, std::ostream& out, std::stop_token stop,
                                                    const AfterFirst& after_first) const {
  bool framing_fixed = false;
  bool first_answered = false;
  Framing framing = Framing::kLine;
  while (true) {
    StdioMessage message = readStdioMessage(in);
    // Handled before the end flag is looked at, so a last line without a line feed still gets its
    // reply.
    if (!message.bytes.empty()) {
      if (!framing_fixed) {
        framing = message.framing;
        framing_fixed = true;
      }
      const HandleResult result = protocol_.Handle(message.bytes, stop);
      if (!result.no_reply && !result.reply.empty()) {
        if (auto written = writeStdioMessage(out, result.reply, framing); !written) return written;
      }
      // Set even when the first message was a notification and nothing was written.
      if (!first_answered) {
        first_answered = true;
        // Ends with the same empty result as a clean end of input.
        if (after_first && !after_first()) return {};
      }
    }
    if (message.end_of_input) return {};
    if (!message.error.empty()) return std::unexpected(message.error);
  }
}

}  // namespace nexadel::mcp
