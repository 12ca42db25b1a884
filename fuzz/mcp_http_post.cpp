// MCP over streamable HTTP, the POST path, with the real message handler behind
// it. Input: the method on the first line, the Accept header on the second, the
// body after. Every answer carries the session id; a reply goes out as one JSON
// document, or as one event whose single data line is that document; no reply
// gives 202 with no body; a message that runs a tool is never answered on the
// connection's own thread (the handler says it may block).
#include <cstdint>
#include <stop_token>

#include "common/json.h"
#include "fuzz_support.h"
#include "recording_writer.h"
#include "http/handlers.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "mcp/tool.h"

using namespace nexadel;
using namespace nexadel::http;
using nexadel::fuzz::RecordingWriter;

namespace {

constexpr std::string_view kSessionId = "0123456789abcdef0123456789abcdef";

class RecordingTool final : public mcp::Tool {
 public:
  Json Run(const Json& arguments, std::stop_token) override {
    ran = true;
    return Json{{"ok", true}, {"eco", CopyJson(arguments)}};
  }
  bool ran = false;
};

void CheckReply(std::string_view document, std::string_view detail) {
  auto reply = ParseJson(document);
  FUZZ_CHECK(reply && reply->is_object() && reply->value("jsonrpc", "") == "2.0", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RecordingTool tool;
  static const mcp::Dispatcher dispatcher({}, {{"herramienta", &tool}});
  static const mcp::Protocol protocol(dispatcher, "");
  static McpHandler handler([](std::string_view message,
                               std::stop_token stop) { return protocol.Handle(message, stop); },
                            std::string(kSessionId));

  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 3);
  Request request;
  request.method = std::string(fields[0]);
  request.target = request.path = "/mcp";
  request.headers.Set("Accept", fields[1]);
  request.body = std::string(fields[2].substr(0, handler.BodyLimit(request)));
  RecordingWriter response;
  request.stop = response.Done();
  const bool may_block = handler.MayBlock(request);
  tool.ran = false;
  handler.Serve(request, response);

  const std::string detail =
      request.method + "\n" + request.body + "\n=> " + std::to_string(response.status) + " " + response.body;
  FUZZ_CHECK(!tool.ran || may_block, detail);
  if (request.method == "GET") {
    FUZZ_CHECK(response.status == 200 && response.held_open, detail);
    return 0;
  }
  if (request.method != "POST") {
    FUZZ_CHECK(response.status == 405, detail);
    return 0;
  }
  FUZZ_CHECK(response.headers.Get("Mcp-Session-Id") == kSessionId, detail);
  if (response.status == 202) {
    FUZZ_CHECK(response.body.empty(), detail);
    return 0;
  }
  FUZZ_CHECK(response.status == 200, detail);
  const std::string_view content_type = response.headers.Get("Content-Type");
  if (content_type == "application/json") {
    CheckReply(response.body, detail);
    return 0;
  }
  FUZZ_CHECK(content_type == "text/event-stream" && WantsEventStreamOnly(request), detail);
  constexpr std::string_view kLead = "event: message\ndata: ";
  FUZZ_CHECK(response.body.starts_with(kLead) && response.body.ends_with("\n\n"), detail);
  const std::string_view document =
      std::string_view(response.body).substr(kLead.size(), response.body.size() - kLead.size() - 2);
  FUZZ_CHECK(document.find('\n') == std::string_view::npos && document.find('\r') == std::string_view::npos, detail);
  CheckReply(document, detail);
  return 0;
}
