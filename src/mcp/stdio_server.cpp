#include "mcp/stdio_server.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/strings.h"

namespace nexadel::mcp {
namespace {

constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Reads up to and including the next line feed; false when nothing was read
// before the input ended.
bool readLine(std::istream& in, std::string& line, bool& ended) {
  line.clear();
  std::getline(in, line);
  ended = in.eof();
  if (!ended) line += '\n';
  return !(ended && line.empty());
}

// Go's strconv.Atoi error text, which the transport reports unchanged.
std::expected<long long, std::string> parseLength(const std::string& text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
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

StdioMessage readHeaderMessage(std::istream& in) {
  StdioMessage message{.framing = Framing::kHeader};
  long long length = -1;
  bool seen_length = false;
  std::string line;
  while (true) {
    bool ended = false;
    const bool got = readLine(in, line, ended);
    if (ended) {
      // End of input inside a header block is a clean end, even mid-line.
      message.end_of_input = true;
      (void)got;
      return message;
    }
    const std::string_view trimmed = TrimView(line);
    if (trimmed.empty()) break;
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
  if (!seen_length || length < 0) {
    message.error = kUnexpectedEOF;
    return message;
  }
  message.bytes.resize(static_cast<std::size_t>(length));
  in.read(message.bytes.data(), length);
  const std::streamsize got = in.gcount();
  if (got < length) {
    message.bytes.clear();
    if (got == 0) {
      message.end_of_input = true;
    } else {
      message.error = kUnexpectedEOF;
    }
  }
  return message;
}

}  // namespace

StdioMessage readStdioMessage(std::istream& in) {
  while (true) {
    const int next = in.peek();
    if (next == std::char_traits<char>::eof()) return StdioMessage{.end_of_input = true};
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') {
      in.get();
      continue;
    }
    if (next == '{') {
      StdioMessage message{.framing = Framing::kLine};
      std::string line;
      bool ended = false;
      readLine(in, line, ended);
      message.bytes = Trim(line);
      message.end_of_input = ended;
      return message;
    }
    return readHeaderMessage(in);
  }
}

std::expected<void, std::string> writeStdioMessage(std::ostream& out, const std::string& reply, Framing framing) {
  if (framing == Framing::kHeader) {
    out << "Content-Length: " << reply.size() << "\r\n\r\n" << reply;
  } else {
    out << reply << '\n';
  }
  out.flush();
  if (!out) return std::unexpected("write /dev/stdout: " + std::string(std::strerror(errno ? errno : EIO)));
  return {};
}

std::expected<void, std::string> StdioServer::Serve(std::istream& in, std::ostream& out, std::stop_token stop) const {
  bool framing_fixed = false;
  Framing framing = Framing::kLine;
  while (true) {
    StdioMessage message = readStdioMessage(in);
    if (!message.bytes.empty()) {
      if (!framing_fixed) {
        framing = message.framing;
        framing_fixed = true;
      }
      const HandleResult result = protocol_.Handle(message.bytes, stop);
      if (!result.no_reply && !result.reply.empty()) {
        if (auto written = writeStdioMessage(out, result.reply, framing); !written) return written;
      }
    }
    if (message.end_of_input) return {};
    if (!message.error.empty()) return std::unexpected(message.error);
  }
}

}  // namespace nexadel::mcp
