// The MCP message handler, with the four template tools over a real data folder:
// every answer is one JSON-RPC 2.0 reply with either a result or an error; a
// message of the request's shape (an object whose "method", when present, is text)
// gets a reply with its id, anything else a parse error with id null; only
// requests without an id go unanswered; a tool call's result text is the tool's
// JSON object.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/file_tree.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "plantillastool/tool.h"
#include "toolspec/tool_spec.h"

using namespace nexadel;

namespace {

struct Server {
  plantillastool::Tool tool{fuzz::ScratchFolder()};
  std::vector<std::unique_ptr<plantillastool::NamedTool>> named;
  std::unique_ptr<mcp::Dispatcher> dispatcher;
  std::unique_ptr<mcp::Protocol> protocol;

  Server() {
    auto specs = toolspec::LoadPlantillas(EmbeddedTree());
    if (!specs) fuzz::PropertyFailed("template tool specifications load", specs.error().message);
    mcp::ToolMap tools;
    for (std::string_view name : plantillastool::kToolNames) {
      named.push_back(std::make_unique<plantillastool::NamedTool>(tool, name));
      tools.emplace(std::string(name), named.back().get());
    }
    dispatcher = std::make_unique<mcp::Dispatcher>(std::move(*specs), std::move(tools));
    protocol = std::make_unique<mcp::Protocol>(*dispatcher, "instrucciones");
  }
};

// The request's "id" member (null when absent), or nothing when the message does
// not have the request's shape.
std::optional<Json> RequestId(std::string_view message) {
  auto request = ParseJson(ReplaceInvalidUtf8(message));
  if (request && request->is_null()) return Json(nullptr);
  if (!request || !request->is_object()) return std::nullopt;
  auto method = request->find("method");
  if (method != request->end() && !method->is_null() && !method->is_string()) return std::nullopt;
  auto id = request->find("id");
  return id == request->end() ? Json(nullptr) : CopyJson(*id);
}

void CheckToolResult(const Json& result, std::string_view reply) {
  FUZZ_CHECK(result.is_object() && result.contains("content") && result.contains("isError"), reply);
  const Json& content = result["content"];
  FUZZ_CHECK(content.is_array() && content.size() == 1 && content[0].value("type", "") == "text", reply);
  auto object = ParseJson(content[0].value("text", ""));
  FUZZ_CHECK(object && object->is_object() && (*object)["ok"].is_boolean(), reply);
  FUZZ_CHECK(result["isError"] == !(*object)["ok"].get<bool>(), reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view message = fuzz::AsText(data, size);
  const mcp::HandleResult result = server.protocol->Handle(message);
  const std::optional<Json> request_id = RequestId(message);
  if (result.no_reply) {
    FUZZ_CHECK(result.reply.empty() && request_id && request_id->is_null(), message);
    return 0;
  }
  const Json expected_id = request_id ? CopyJson(*request_id) : Json(nullptr);
  auto reply = ParseJson(result.reply);
  FUZZ_CHECK(reply && reply->is_object(), result.reply);
  FUZZ_CHECK(reply->value("jsonrpc", "") == "2.0", result.reply);
  FUZZ_CHECK(reply->contains("id") && Dump((*reply)["id"]) == Dump(expected_id), result.reply);
  FUZZ_CHECK(reply->contains("result") != reply->contains("error"), result.reply);
  FUZZ_CHECK(reply->size() == 3, result.reply);
  if (reply->contains("error")) {
    const Json& error = (*reply)["error"];
    FUZZ_CHECK(error.is_object() && error["code"].is_number_integer() && error["message"].is_string(), result.reply);
    FUZZ_CHECK((error["code"] == -32700) == !request_id.has_value(), result.reply);
    return 0;
  }
  auto request = ParseJson(message);
  if (request && request->is_object() && request->value("method", Json()) == "tools/call") {
    CheckToolResult((*reply)["result"], result.reply);
  }
  return 0;
}
