// The stdio transport's reader, both framings. Raw input: the reader ends (each
// message consumes input), a line message holds no line feed, and the replies the
// server writes for it read back, in the framing of the first message, as JSON-RPC
// replies. Input read as messages separated by NUL bytes: written in the framing
// the first byte picks, they read back as the same messages.
#include <cstdint>
#include <sstream>

#include "common/json.h"
#include "common/strings.h"
#include "fuzz_support.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "mcp/stdio_server.h"

using namespace nexadel;

namespace {

const mcp::Protocol& EmptyProtocol() {
  static const mcp::Dispatcher dispatcher({}, {});
  static const mcp::Protocol protocol(dispatcher, "");
  return protocol;
}

void CheckRawInput(std::string_view input) {
  std::istringstream in{std::string(input)};
  std::size_t messages = 0;
  while (true) {
    FUZZ_CHECK(messages <= input.size() + 1, "the reader returns without consuming input");
    ++messages;
    const mcp::StdioMessage message = mcp::readStdioMessage(in);
    if (message.framing == mcp::Framing::kLine)
      FUZZ_CHECK(message.bytes.find('\n') == std::string::npos, message.bytes);
    if (message.end_of_input || !message.error.empty()) break;
  }

  std::istringstream served{std::string(input)};
  std::ostringstream out;
  (void)mcp::StdioServer(EmptyProtocol()).Serve(served, out);
  std::istringstream replies(out.str());
  while (true) {
    const mcp::StdioMessage reply = mcp::readStdioMessage(replies);
    FUZZ_CHECK(reply.error.empty(), out.str());
    if (!reply.bytes.empty()) {
      auto json = ParseJson(reply.bytes);
      FUZZ_CHECK(json && json->is_object() && json->value("jsonrpc", "") == "2.0", reply.bytes);
    }
    if (reply.end_of_input) break;
  }
}

void CheckWrittenMessages(std::string_view input) {
  if (input.empty()) return;
  const mcp::Framing framing = (input[0] & 1) != 0 ? mcp::Framing::kHeader : mcp::Framing::kLine;
  std::vector<std::string> sent;
  std::ostringstream out;
  for (std::string_view rest = input.substr(1);;) {
    const std::size_t end = rest.find('\0');
    std::string message(rest.substr(0, end));
    // A line carries one trimmed JSON object text; a framed body carries anything.
    if (framing == mcp::Framing::kLine) {
      std::erase(message, '\n');
      message = "{" + Trim(message);
    }
    if (!message.empty()) {
      FUZZ_CHECK(mcp::writeStdioMessage(out, message, framing).has_value(), message);
      sent.push_back(std::move(message));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::istringstream in(out.str());
  std::vector<std::string> received;
  while (true) {
    mcp::StdioMessage message = mcp::readStdioMessage(in);
    FUZZ_CHECK(message.error.empty(), message.error);
    if (!message.bytes.empty()) {
      FUZZ_CHECK(message.framing == framing, message.bytes);
      received.push_back(std::move(message.bytes));
    }
    if (message.end_of_input) break;
  }
  FUZZ_CHECK(received == sent, out.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  CheckRawInput(input);
  CheckWrittenMessages(input);
  return 0;
}
