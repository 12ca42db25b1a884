#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/dispatcher.h"

namespace nexadel::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";

struct HandleResult {
  std::string reply;      // one complete JSON-RPC reply, or empty with no_reply
  bool no_reply = false;  // true for a notification: the transport sends nothing
};

// The transport-independent MCP message handler. Keeps no state between calls and
// may be called from several threads at once.
class Protocol {
 public:
  // `instructions`: the text the initialize result gives the assistant.
  Protocol(const Dispatcher& dispatcher, std::string_view instructions);

  // `stop` fires when the caller has gone away; a tool call running then ends early.
  HandleResult Handle(std::string_view message, std::stop_token stop = {}) const;

 private:
  // The method's result as JSON text.
  std::expected<std::string, std::string> dispatch(const std::string& method, const std::optional<std::string>& params,
                                                   std::stop_token stop) const;
  std::expected<Json, std::string> callTool(const std::optional<std::string>& params, std::stop_token stop) const;

  const Dispatcher& dispatcher_;
  // The results that never change, written once.
  std::string initialize_result_;
  std::string tools_list_result_;
};

// The tool result text: compact, keys sorted, no HTML escaping, trimmed.
std::string marshalText(const Json& value);

// A success reply with the raw id text and the result's JSON text.
std::string resultResponse(const std::string& id, const std::string& result);
// An error reply; no id gives "id": null.
std::string errorResponse(const std::optional<std::string>& id, int code, const std::string& message);

}  // namespace nexadel::mcp
