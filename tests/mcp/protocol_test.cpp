/*
 * Checks the JSON-RPC layer of the MCP server from message text to reply text, and the tool
 * dispatch beneath it. The fixture hands stub tools to a Dispatcher by pointer and puts a Protocol
 * on top, so a message given to Handle passes through parsing, the choice of method and, for
 * tools/call, the named stub, whose result object returns as a JSON string inside the reply. The
 * table compares whole replies byte for byte, so key order and number spelling count too. Call
 * counters in the stubs show whether a message got as far as a tool.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include "app/wire.h"
#include "common/file_tree.h"
#include "mcp/dispatcher.h"
#include "toolspec/tool_spec.h"

namespace nexadel::mcp {
namespace {

// A tool that answers with what it was given, to see what reaches it.
class EchoTool : public Tool {
 public:
  Json Run(const Json& arguments, std::stop_token /*stop*/) override {
    calls++;
    return Json{{"ok", true}, {"seen", CopyJson(arguments)}, {"text", "a<b && c>d"}};
  }
  int calls = 0;
};

class FailingTool : public Tool {
 public:
  // The ToolError result has "ok" false, and the table below expects that to become "isError":true
  // in a normal result, not a JSON-RPC error.
  Json Run(const Json&, std::stop_token) override { return ToolError("no se pudo"); }
};

class ProtocolTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the tools must stay declared before
  // dispatcher_, and dispatcher_ before protocol_, since each is built from the ones above it.
  ProtocolTest()
      : dispatcher_(Specs(), {{"search", &search_}, {"describe", &describe_}, {"execute", &execute_}}),
        protocol_(dispatcher_, app::kInstructions) {}

  // The order matters: the tools/list test expects "search" at index 0 and "execute" at index 2.
  static std::vector<toolspec::ToolSpec> Specs() {
    return {{"search", "busca", Json{{"type", "object"}}}, {"describe", "describe", Json{{"type", "object"}}},
            {"execute", "ejecuta", Json{{"type", "object"}}}};
  }

  HandleResult Handle(std::string_view message) { return protocol_.Handle(message); }

  EchoTool search_;
  FailingTool describe_;
  EchoTool execute_;
  Dispatcher dispatcher_;
  Protocol protocol_;
};

TEST_F(ProtocolTest, RepliesTableOfMessages) {
  struct Case {
    std::string message;
    std::string reply;
  };
  // Three failures are told apart. Text that is not one JSON object, or whose method is not a
  // string, gives -32700 with a null id, even when an id could be read. A missing or blank method
  // gives -32600, and null counts as {} here. An unknown method, or tools/call with params of the
  // wrong shape, gives -32601. An unknown tool name is none of these: it yields a result with
  // isError true. Ids come back as written, so 1.50 keeps its zero.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a b","method":"nada"})",
       R"({"error":{"code":-32601,"message":"método no encontrado: nada"},"id":"a b","jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"método no encontrado: Ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"esto no es json", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} {})",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":5})", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"   "})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"   "})", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id": 1.50, "method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1, 2],"method":"ping"})", R"({"id":[1,2],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":9,"method":"tools/call","params":[1]})",
       R"({"error":{"code":-32601,"message":"método no encontrado: tools/call"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32601,"message":"método no encontrado: tools/call"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"search","arguments":[]}})",
       R"({"error":{"code":-32601,"message":"método no encontrado: tools/call"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":"Search"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"Tool desconocida: Search\",\"ok\":false}","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"describe","arguments":{}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"no se pudo\",\"ok\":false}","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"notifications/initialized"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":6,"method":"initialized"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      // A byte order mark is not JSON.
      {"\xEF\xBB\xBF" R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      // Invalid UTF-8 reads as U+FFFD, as replies write it.
      {"{\"id\":\"a\xff\",\"method\":\"ping\"}", "{\"id\":\"a\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      {"{\"id\":2,\"method\":\"p\xc3\"}",
       "{\"error\":{\"code\":-32601,\"message\":\"método no encontrado: p\xEF\xBF\xBD\"},\"id\":2,\"jsonrpc\":\"2.0\"}"},
  };
  for (const Case& c : cases) {
    const HandleResult result = Handle(c.message);
    EXPECT_FALSE(result.no_reply) << c.message;
    EXPECT_EQ(result.reply, c.reply) << c.message;
  }
}

// An absent id and a null id both mark a notification, and even an unknown method then stays
// silent. A blank method is different: the table above expects an error reply for it without any
// id.
TEST_F(ProtocolTest, NotificationsGetNoReplyButStillRunTheTool) {
  for (const std::string message : {R"({"id":null,"method":"ping"})", R"({"method":"notifications/initialized"})",
                                    R"({"method":"no/existe"})"}) {
    const HandleResult result = Handle(message);
    EXPECT_TRUE(result.no_reply) << message;
    EXPECT_TRUE(result.reply.empty()) << message;
  }
  Handle(R"({"method":"tools/call","params":{"name":"execute","arguments":{"x":1}}})");
  // With no reply to look at, the counter is the only evidence that the call ran.
  EXPECT_EQ(execute_.calls, 1);
}

TEST_F(ProtocolTest, ToolCallContentCarriesTheResultObjectUnescaped) {
  const HandleResult result = Handle(R"({"id":"x","method":"tools/call","params":{"name":"search"}})");
  // The tool's result is encoded twice: this parse opens the reply, and the text inside it is
  // still a JSON document of its own.
  const Json reply = Json::parse(result.reply);
  EXPECT_EQ(reply["result"]["isError"], false);
  const std::string text = reply["result"]["content"][0]["text"];
  // The request had no arguments, yet the tool saw {} and not null.
  EXPECT_EQ(text, R"({"ok":true,"seen":{},"text":"a<b && c>d"})");
  EXPECT_EQ(reply["result"]["content"][0]["type"], "text");
  EXPECT_EQ(reply["result"]["content"].size(), 1u);
}

TEST_F(ProtocolTest, InvalidUtf8InToolArgumentsReachesTheToolAsReplacementCharacters) {
  // Neither 0xFE nor 0xFF can occur in UTF-8, so each byte becomes its own U+FFFD: two bad bytes
  // and "!" give two replacement characters and "!".
  const HandleResult result =
      Handle("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search\",\"arguments\":{\"q\":\"\xfe\xff!\"}}}");
  const Json reply = Json::parse(result.reply);
  EXPECT_EQ(reply["result"]["content"][0]["text"],
            "{\"ok\":true,\"seen\":{\"q\":\"\xEF\xBF\xBD\xEF\xBF\xBD!\"},\"text\":\"a<b && c>d\"}");
}

// tools/call whose arguments hold arrays nested `depth` deep; the message itself
// nests three levels more.
std::string DeepToolCall(std::size_t depth) {
  // The three extra levels are the message, params and arguments objects. A depth of 2 puts
  // "deep":[[]] in the message, which then nests five levels.
  return R"({"id":1,"method":"tools/call","params":{"name":"execute","arguments":{"deep":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}}";
}

TEST_F(ProtocolTest, MessagesNestedBeyondTheLimitAreParseErrors) {
  const std::string parse_error = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
  // One level too many: kMaxJsonDepth - 2 arrays plus the three objects make kMaxJsonDepth + 1.
  // The call with 100000 arrays checks that nesting far past the limit is refused in the same way.
  EXPECT_EQ(Handle(DeepToolCall(kMaxJsonDepth - 2)).reply, parse_error);
  EXPECT_EQ(Handle(DeepToolCall(100000)).reply, parse_error);
  EXPECT_EQ(execute_.calls, 0);

  // Exactly at the limit: kMaxJsonDepth - 3 arrays plus three objects. The reply can be parsed
  // again because the deep value sits in it as a string, which adds no nesting.
  const std::size_t depth = kMaxJsonDepth - 3;
  auto reply = ParseJson(Handle(DeepToolCall(depth)).reply);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["result"]["content"][0]["text"],
            R"({"ok":true,"seen":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
                R"(},"text":"a<b && c>d"})");
}

TEST_F(ProtocolTest, InitializeAnswersFixedServerFacts) {
  const Json reply = Json::parse(Handle(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})").reply);
  const Json& result = reply["result"];
  // The client asked for 2024-11-05; the answer names the server's own version whatever was
  // requested.
  EXPECT_EQ(result["protocolVersion"], "2025-03-26");
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "local"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("La librería de scripts no se publica como tools."));
}

TEST_F(ProtocolTest, ToolsListPublishesSpecsInOrderWithSchemaAsInputSchema) {
  const Json reply = Json::parse(Handle(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})").reply);
  const Json& tools = reply["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (Json{{"name", "search"}, {"description", "busca"}, {"inputSchema", {{"type", "object"}}}}));
  EXPECT_EQ(tools[2]["name"], "execute");
}

TEST(DispatcherTest, AbsentArgumentsReachTheToolAsEmptyObjectAndUnbuiltToolsAreUnknown) {
  EchoTool search;
  // The spec list is empty and "search" still runs, so calls are resolved through the tool map
  // alone. A null pointer in that map reads as an unknown tool, just like a name that is not
  // there.
  Dispatcher dispatcher({}, {{"search", &search}, {"describe", nullptr}});
  EXPECT_EQ(dispatcher.Call("search", nullptr, {})["seen"], Json::object());
  EXPECT_EQ(dispatcher.Call("describe", nullptr, {}), (Json{{"ok", false}, {"error", "Tool desconocida: describe"}}));
  EXPECT_EQ(dispatcher.Call("plantillas_lista", nullptr, {})["error"], "Tool desconocida: plantillas_lista");
}

// A tool that reports whether the stop it was given has fired.
class StopProbe : public Tool {
 public:
  Json Run(const Json&, std::stop_token stop) override {
    return Json{{"ok", true}, {"stop_possible", stop.stop_possible()}, {"stopped", stop.stop_requested()}};
  }
};

TEST(DispatcherTest, TheCallersStopReachesTheTool) {
  StopProbe probe;
  Dispatcher dispatcher({{"probe", "prueba", Json{{"type", "object"}}}}, {{"probe", &probe}});
  const Protocol protocol(dispatcher, "");
  // The result object that a tools/call reply carries as text.
  auto result_of = [](const HandleResult& handled) {
    // The inner parse decodes the reply, the outer one the tool's result held in its text.
    return Json::parse(Json::parse(handled.reply)["result"]["content"][0]["text"].get<std::string>());
  };
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"probe"}})";
  std::stop_source stop;
  // Stopping before the call makes the outcome certain: the tool must see a fired token, with no
  // race against another thread.
  stop.request_stop();
  EXPECT_EQ(result_of(protocol.Handle(call, stop.get_token()))["stopped"], true);
  // Without a token argument the tool gets one with no stop source behind it, so stop_possible is
  // false.
  EXPECT_EQ(result_of(protocol.Handle(call))["stop_possible"], false);
}

}  // namespace
}  // namespace nexadel::mcp
