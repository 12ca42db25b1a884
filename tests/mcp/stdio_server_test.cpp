/*
 * Runs the stdio server over string streams and compares what it writes and how it ends. Input
 * goes through the server's framing into a real Protocol, and replies come back in the framing
 * that the first message with a body used: one line each, or a Content-Length header block. Bad
 * JSON is answered and the loop goes on, while a bad header block or a cut body ends the run with
 * an error text.
 */
#include "mcp/stdio_server.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nexadel::mcp {
namespace {

class StdioServerTest : public ::testing::Test {
 protected:
  // No tools are registered; the tests need only ping, a notification and messages that fail to
  // parse.
  StdioServerTest() : dispatcher_({}, {}), protocol_(dispatcher_, "") {}

  // Serves the input; returns the output and the error text ("" for a clean end).
  std::pair<std::string, std::string> Serve(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    StdioServer server(protocol_);
    auto served = server.Serve(in, out);
    return {out.str(), served ? "" : served.error()};
  }

  Dispatcher dispatcher_;
  Protocol protocol_;
};

const std::string kPing1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kReply1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";
const std::string kReply2 = R"({"id":2,"jsonrpc":"2.0","result":{}})";

std::string Framed(const std::string& body, const std::string& header = "Content-Length") {
  // The length counts bytes, not characters, and the body has no line feed after it. For kPing1
  // the frame starts with "Content-Length: 40".
  return header + ": " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(StdioServerTest, LineFramedRequestGetsOneReplyLine) {
  EXPECT_EQ(Serve(kPing1 + "\n"), std::make_pair(kReply1 + "\n", std::string()));
}

TEST_F(StdioServerTest, HeaderFramedRequestGetsHeaderFramedReply) {
  // Other tests write 40 into their headers by hand, so a change to kPing1 must fail here first.
  ASSERT_EQ(kPing1.size(), 40u);
  EXPECT_EQ(Serve(Framed(kPing1)).first, "Content-Length: 36\r\n\r\n" + kReply1);
}

TEST_F(StdioServerTest, AcceptsHeaderNameInAnyCaseWithBlanksAndOtherHeaders) {
  const std::string input = "Content-Type: application/json\r\ncOnTeNt-LeNgTh:    40\r\n\r\n" + kPing1;
  EXPECT_EQ(Serve(input).first, "Content-Length: 36\r\n\r\n" + kReply1);
}

TEST_F(StdioServerTest, FirstMessageFixesTheFramingForTheWholeRun) {
  const std::string ping2 = R"({"id":2,"method":"ping"})";
  // The second message comes as a bare line and is still answered with a header, since the first
  // one was framed.
  EXPECT_EQ(Serve(Framed(kPing1) + "\n\n" + ping2 + "\n").first,
            "Content-Length: 36\r\n\r\n" + kReply1 + "Content-Length: 36\r\n\r\n" + kReply2);
  // The reverse: the second message has a header block, but its reply is a plain line.
  EXPECT_EQ(Serve(kPing1 + "\n" + Framed(ping2)).first, kReply1 + "\n" + kReply2 + "\n");
}

TEST_F(StdioServerTest, SkipsBlankLinesAndBlanksBetweenMessages) {
  EXPECT_EQ(Serve("\n \t\r\n" + kPing1 + "\r\n\n   " + R"({"id":2,"method":"ping"})" + "\n\n").first,
            kReply1 + "\n" + kReply2 + "\n");
}

TEST_F(StdioServerTest, NotificationProducesNoOutput) {
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"),
            std::make_pair(std::string(), std::string()));
}

TEST_F(StdioServerTest, LastLineWithoutLineFeedIsStillAnswered) {
  EXPECT_EQ(Serve(kPing1), std::make_pair(kReply1 + "\n", std::string()));
}

TEST_F(StdioServerTest, MalformedJsonIsAnsweredAndTheLoopGoesOn) {
  const auto [out, error] = Serve("{nope\n" + kPing1 + "\n");
  EXPECT_EQ(out, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})" "\n" + kReply1 + "\n");
  EXPECT_EQ(error, "");
}

TEST_F(StdioServerTest, HeaderErrorsEndTheRun) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A line that does not open an object is read as a header, so "[1,2]" starts a block; having no
  // Content-Length, it ends the run. The largest length accepted is 2^63 - 1, 9223372036854775807;
  // one more is out of range.
  const std::vector<Case> cases = {
      {"[1,2]\nX-Otro: 1\n\n" + kPing1 + "\n", "unexpected EOF"},
      {"X-Otro: 1\r\n\r\n", "unexpected EOF"},
      {"Content-Length: -3\r\n\r\n", "unexpected EOF"},
      {"Content-Length: 40\r\n\r\n{\"id\":1", "unexpected EOF"},
      {"Content-Length: diez\r\n\r\n", "strconv.Atoi: parsing \"diez\": invalid syntax"},
      // A length far beyond what arrives: the body is read as it comes.
      {"Content-Length: 999999999999999999\r\n\r\n" + kPing1, "unexpected EOF"},
      {"Content-Length: 9223372036854775807\r\n\r\n{", "unexpected EOF"},
      {"Content-Length: 9223372036854775808\r\n\r\n",
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      // End of input inside a header block, or before any body byte, is a clean end.
      {"Content-Length: 40\r\n", ""},
      {"Content-Length: 40\r\n\r\n", ""},
      {"Content-Length: 999999999999999999\r\n\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Serve(c.input).second, c.error) << c.input;
}

TEST_F(StdioServerTest, MalformedMessagesGetParseErrorsAndTheLoopGoesOn) {
  const std::string parse_error = R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string deep = R"({"id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}}}";
  struct Case {
    std::string input;
    std::string output;
  };
  // With a byte order mark the whole first line is one bad message, and the ping on the next line
  // is answered as usual. In the framed row, 75 is the byte length of parse_error and 36 that of
  // kReply1.
  const std::vector<Case> cases = {
      {deep + "\n" + kPing1 + "\n", parse_error + "\n" + kReply1 + "\n"},
      {bom + kPing1 + "\n" + kPing1 + "\n", parse_error + "\n" + kReply1 + "\n"},
      {bom + kPing1, parse_error + "\n"},
      {Framed(bom + kPing1) + Framed(kPing1),
       "Content-Length: 75\r\n\r\n" + parse_error + "Content-Length: 36\r\n\r\n" + kReply1},
      // A byte order mark before anything else still starts a header block.
      {bom + "X-Otro: 1\r\nContent-Length: 40\r\n\r\n" + kPing1, "Content-Length: 36\r\n\r\n" + kReply1},
      {"{\"id\":\"\xff\",\"method\":\"ping\"}\n", "{\"id\":\"\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
  };
  for (const Case& c : cases) {
    // Only 80 bytes of the input are printed, as the deep case is over 200000 bytes long.
    EXPECT_EQ(Serve(c.input), std::make_pair(c.output, std::string())) << c.input.substr(0, 80);
  }
}

TEST_F(StdioServerTest, ZeroLengthBodyIsSkippedAndDoesNotFixTheFraming) {
  // Had the empty frame fixed the framing, the ping's reply would start with a Content-Length
  // header.
  EXPECT_EQ(Serve("Content-Length: 0\r\n\r\n" + kPing1 + "\n").first, kReply1 + "\n");
}

TEST_F(StdioServerTest, LastContentLengthLineWins) {
  // If the first line won, the body would be just the three bytes {"j and the answer a parse
  // error.
  EXPECT_EQ(Serve("Content-Length: 3\r\nContent-Length: 40\r\n\r\n" + kPing1).first,
            "Content-Length: 36\r\n\r\n" + kReply1);
}

}  // namespace
}  // namespace nexadel::mcp
