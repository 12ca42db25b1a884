#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/message.h"
#include "mcp/protocol.h"

namespace nexadel::http {

// Hands one JSON-RPC message to the MCP handler. The token fires when the client
// that sent it leaves or the server closes, so that a running tool can stop.
using MessageHandler = std::function<mcp::HandleResult(std::string_view message, std::stop_token stop)>;

// The first bytes of a POST body that reach the message handler (decimal, not 2 MiB).
inline constexpr std::size_t kMcpBodyLimit = 2'000'000;

// True when "Accept" holds "text/event-stream" and not "application/json" (plain,
// case-sensitive substring tests on the header's first value).
bool WantsEventStreamOnly(const Request& request);

// MCP over HTTP on one path: POST carries one message and gets its reply, GET
// opens an event stream that stays silent, other methods get 405.
class McpHandler final : public Handler {
 public:
  McpHandler(MessageHandler handle_message, std::string session_id)
      : handle_message_(std::move(handle_message)), session_id_(std::move(session_id)) {}

  std::size_t BodyLimit(const Request& request) const override;
  bool MayBlock(const Request& request) const override;
  void Serve(Request& request, ResponseWriter& response) override;

 private:
  void Post(const Request& request, ResponseWriter& response);
  void EventStream(ResponseWriter& response);

  const MessageHandler handle_message_;
  const std::string session_id_;
};

// The banner on "/" and 404 for every other path.
class RootHandler final : public Handler {
 public:
  explicit RootHandler(std::string public_url) : public_url_(std::move(public_url)) {}
  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return false; }
  void Serve(Request& request, ResponseWriter& response) override;

 private:
  const std::string public_url_;
};

// What the health document reports.
struct HealthReport {
  std::string version;
  std::string url;
  std::string public_url;
  std::string library_directory;
  std::size_t script_count = 0;
  std::string cbm_status;
  std::string cbm_detail;
};

// The nine keys in their order: ok, status, version, url, publicUrl,
// libraryDirectory, scriptCount, cbmStatus, cbmDetail.
OrderedJson HealthDocument(const HealthReport& report);

// The health document for GET; 405 for any other method. `ready` tells whether
// the report can be made at once (the script catalog may still be loading at
// start-up, and the report waits for it); until then the handler runs as one
// that may block.
class HealthHandler final : public Handler {
 public:
  HealthHandler(std::function<HealthReport()> report, std::function<bool()> ready)
      : report_(std::move(report)), ready_(std::move(ready)) {}
  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return ready_ && !ready_(); }
  void Serve(Request& request, ResponseWriter& response) override;

 private:
  const std::function<HealthReport()> report_;
  const std::function<bool()> ready_;
};

}  // namespace nexadel::http
