/*
 * Checks that the message handler copes with deeply nested JSON on a thread with a small stack,
 * where unbounded recursion would crash. One message at the depth limit goes through Protocol and
 * then StdioServer, down to a tool that copies its arguments; another, far too deep, has to be
 * refused as a parse error.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <sstream>
#include <stop_token>

#include "mcp/protocol.h"
#include "mcp/stdio_server.h"

namespace nexadel::mcp {
namespace {

// Runs the work on a thread with the given stack, as a server's worker threads
// may have.
void RunWithStack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // Set before the thread is created, since the size can't be changed afterwards.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  // Passes the address of a local, which is valid because the join below waits for the thread
  // before work goes away.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Holds on to what it is given, as a tool that passes its arguments on does.
class KeepingTool : public Tool {
 public:
  // Copying puts the nested value into the reply, so copying and writing it out are tested at full
  // depth too, not just parsing.
  Json Run(const Json& arguments, std::stop_token) override { return Json{{"ok", true}, {"kept", CopyJson(arguments)}}; }
};

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SmallStackTest, DeepestMessagesAreHandledOnAOneMebibyteThread) {
  KeepingTool tool;
  Dispatcher dispatcher({}, {{"execute", &tool}});
  Protocol protocol(dispatcher, "");
  // The message, params and arguments are three levels of objects, so kMaxJsonDepth - 3 arrays
  // land exactly on the limit.
  const std::string deepest = R"({"id":1,"method":"tools/call","params":{"name":"execute","arguments":{"a":)" +
                              Nested(kMaxJsonDepth - 3) + "}}}";
  const std::string too_deep = R"({"id":2,"method":"ping","params":)" + Nested(100000) + "}";
  std::string deepest_reply, too_deep_reply, stdio_output;
  // 1 << 20 is 1,048,576 bytes. The replies go into strings outside the thread and are compared
  // after it has been joined.
  RunWithStack(1 << 20, [&] {
    deepest_reply = protocol.Handle(deepest).reply;
    too_deep_reply = protocol.Handle(too_deep).reply;
    std::istringstream in(deepest + "\n");
    std::ostringstream out;
    (void)StdioServer(protocol).Serve(in, out);
    stdio_output = out.str();
  });
  // Just the start is compared: it shows the reply's shape and that the nested value came back.
  const std::string text_start = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"kept\":{\"a\":[[[)";
  EXPECT_EQ(deepest_reply.substr(0, text_start.size()), text_start);
  EXPECT_EQ(stdio_output, deepest_reply + "\n");
  // The id is null, not 2, because the message was refused before its id could be used.
  EXPECT_EQ(too_deep_reply, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace nexadel::mcp
