#pragma once

#include <expected>
#include <functional>
#include <istream>
#include <ostream>
#include <stop_token>
#include <string>

#include "mcp/protocol.h"

namespace nexadel::mcp {

enum class Framing { kLine, kHeader };

struct StdioMessage {
  std::string bytes;
  Framing framing = Framing::kLine;
  bool end_of_input = false;   // input ended (bytes may still hold a last line)
  std::string error;           // a read or header error; empty when none
};

// MCP over standard input and output: one message per line or "Content-Length"
// framed; replies use the framing of the first message received.
class StdioServer {
 public:
  explicit StdioServer(const Protocol& protocol) : protocol_(protocol) {}

  // Runs once the first message has been answered, before the next one is read;
  // false ends the serving at once (its caller knows why).
  using AfterFirst = std::function<bool()>;

  // Serves until the input ends (nothing returned), a read or write error, or
  // `after_first` says to end. `stop` fires when the program is asked to end: a
  // tool call running then ends early.
  std::expected<void, std::string> Serve(std::istream& in, std::ostream& out, std::stop_token stop = {},
                                         const AfterFirst& after_first = {}) const;

 private:
  const Protocol& protocol_;
};

StdioMessage readStdioMessage(std::istream& in);
std::expected<void, std::string> writeStdioMessage(std::ostream& out, const std::string& reply, Framing framing);

}  // namespace nexadel::mcp
