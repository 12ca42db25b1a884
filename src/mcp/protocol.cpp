/*
 * Turns one JSON-RPC message into at most one reply. Handle repairs the text, decodes it into an
 * RpcRequest, sends the method through dispatch and wraps the result or error with the request's
 * id. Results travel as JSON text, and the fixed ones are built in the constructor, so a call only
 * splices strings together. For tools/call, callTool unpacks the params and asks the Dispatcher.
 */
#include "mcp/protocol.h"

#include "common/strings.h"

namespace nexadel::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;

std::string unknownMethodError(std::string_view method) { return "método no encontrado: " + std::string(method); }

// The id stays raw text because it is only echoed; a number such as 1.0 would risk coming back in
// another form if it were parsed and written again.
struct RpcRequest {
  std::optional<std::string> id;      // raw JSON text; absent and null are both no id
  std::string method;
  std::optional<std::string> params;  // raw JSON text
};

// Nothing returned means a parse error to Handle; other members are ignored.
std::optional<RpcRequest> decodeRequest(std::string_view message) {
  auto members = RawMembers(message);
  if (!members) {
    // The literal null decodes as an empty request.
    if (auto parsed = ParseJson(message); parsed && parsed->is_null()) return RpcRequest{};
    return std::nullopt;
  }
  RpcRequest request;
  for (auto& [key, raw] : *members) {
    if (key == "id") {
      request.id = raw == "null" ? std::nullopt : std::optional<std::string>(raw);
    } else if (key == "method") {
      if (raw == "null") {
        // Leaves the method empty, which Handle rejects as an invalid request instead of a parse
        // error.
        request.method.clear();
        continue;
      }
      auto method = StringLiteralText(raw);
      if (!method) return std::nullopt;
      request.method = std::move(*method);
    } else if (key == "params") {
      request.params = raw;
    }
  }
  return request;
}


Json initializeResult(std::string_view instructions) {
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "local"}, {"version", "0.1.0"}}},
              {"instructions", instructions}};
}

}  // namespace

std::string marshalText(const Json& value) { return Trim(Dump(value, {.escape_html = false})); }

// The id is echoed as the client wrote it (compacted), so it is spliced in as raw
// text; the members stay in key order: error, id, jsonrpc, result.
std::string resultResponse(const std::string& id, const std::string& result) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}";
}

std::string errorResponse(const std::optional<std::string>& id, int code, const std::string& message) {
  const Json error{{"code", code}, {"message", message}};
  // The message goes through Dump, so quotes in a client's method name are escaped; the id is
  // spliced in as it is.
  return "{\"error\":" + Dump(error) + ",\"id\":" + id.value_or("null") + ",\"jsonrpc\":\"2.0\"}";
}

Protocol::Protocol(const Dispatcher& dispatcher, std::string_view instructions) : dispatcher_(dispatcher) {
  initialize_result_ = Dump(initializeResult(instructions));
  Json tools = Json::array();
  // The specifications are read once here, in the order the dispatcher holds them.
  for (const auto& spec : dispatcher_.ToolSpecs()) {
    tools.push_back(Json{{"name", spec.Name}, {"description", spec.Description}, {"inputSchema", spec.Arguments}});
  }
  tools_list_result_ = Dump(Json{{"tools", std::move(tools)}});
}

HandleResult Protocol::Handle(std::string_view message, std::stop_token stop) const {
  // Invalid UTF-8 reads as U+FFFD, as the replies write it.
  std::string repaired;
  if (!IsValidUtf8(message)) {
    // `message` is only a view, so the repaired text lives outside this block to stay valid for
    // decoding.
    repaired = ReplaceInvalidUtf8(message);
    message = repaired;
  }
  const auto request = decodeRequest(message);
  if (!request) return {errorResponse(std::nullopt, kParseError, "parse error"), false};
  // Comes before the check for a missing id, so a message without a method is answered even when
  // it has no id, with "id": null.
  if (TrimView(request->method).empty()) return {errorResponse(request->id, kInvalidRequest, "invalid request"), false};
  auto result = dispatch(request->method, request->params, std::move(stop));
  // A notification is still carried out, tool calls included; only its result or error is dropped.
  if (!request->id) return {"", true};
  if (!result) return {errorResponse(request->id, kMethodNotFound, result.error()), false};
  return {resultResponse(*request->id, *result), false};
}

std::expected<std::string, std::string> Protocol::dispatch(const std::string& method,
                                                           const std::optional<std::string>& params,
                                                           std::stop_token stop) const {
  if (method == "initialize") return initialize_result_;
  if (method == "ping" || method == "initialized" || method == "notifications/initialized") return "{}";
  if (method == "tools/list") return tools_list_result_;
  if (method == "tools/call") {
    auto result = callTool(params, std::move(stop));
    if (!result) return std::unexpected(result.error());
    return Dump(*result);
  }
  return std::unexpected(unknownMethodError(method));
}

// Malformed params are the only errors returned here. A failure inside a tool, or an unknown tool
// name, is a normal result with isError true.
std::expected<Json, std::string> Protocol::callTool(const std::optional<std::string>& params,
                                                    std::stop_token stop) const {
  // A missing or null name stays empty and goes to the dispatcher like any other name.
  std::string name;
  std::optional<Json> arguments;
  if (params && *params != "null") {
    auto decoded = ParseJson(*params);
    if (!decoded || !decoded->is_object()) return std::unexpected(unknownMethodError("tools/call"));
    if (auto it = decoded->find("name"); it != decoded->end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(unknownMethodError("tools/call"));
      name = it->get<std::string>();
    }
    if (auto it = decoded->find("arguments"); it != decoded->end() && !it->is_null()) {
      if (!it->is_object()) return std::unexpected(unknownMethodError("tools/call"));
      arguments = std::move(*it);
    }
  }
  const Json object = dispatcher_.Call(name, arguments ? &*arguments : nullptr, std::move(stop));
  const auto ok = object.find("ok");
  // Only a boolean false counts as an error; a result without "ok" is reported as a success.
  const bool is_error = ok != object.end() && ok->is_boolean() && !ok->get<bool>();
  // The tool's object is sent as a string inside the reply, so it is encoded twice: {"ok":true}
  // arrives as "{\"ok\":true}".
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", marshalText(object)}}})},
              {"isError", is_error}};
}

}  // namespace nexadel::mcp
