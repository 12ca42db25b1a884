/*
 * Exercises the HTTP client over real sockets against a small Python server started for each
 * fixture test. A test builds a Request with At, adjusts its limits or callbacks, passes it to
 * Send and checks either the response or the kind of error. The tests at the end need no server:
 * one connects to a port where nothing should listen, the other checks form encoding alone.
 */
#include "httpclient/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "support/python_server.h"
#include "support/temp_dir.h"

namespace nexadel::httpclient {
namespace {

const std::filesystem::path kServer = std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/httpclient/fixtures/server.py";

class HttpClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Declared after dir_ because it uses that folder; members are destroyed in reverse, so the
  // server goes before its folder does.
  testing::PythonServer server_{kServer, dir_.path()};

  Request At(std::string path) {
    Request request;
    request.url = server_.url() + path;
    // Bounds a test whose server hangs. Tests about time set their own limit.
    request.timeout = std::chrono::seconds(20);
    return request;
  }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Request request = At("/echo");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Prueba", "valor"}};
  // Given as b then a, the pairs arrive sorted by key. Inside a value "&" becomes %26 and "="
  // becomes %3D, so they can't be taken for separators.
  request.body = FormEncode({{"b", "dos palabras"}, {"a", "1&2=3"}});
  auto response = Send(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text, "200 OK");
  EXPECT_EQ(response->Header("content-type"), "application/json");
  const auto echoed = nlohmann::json::parse(response->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["headers"]["x-prueba"], "valor");
  EXPECT_EQ(echoed["body"], "a=1%262%3D3&b=dos+palabras");
}

TEST_F(HttpClientTest, AnErrorStatusIsAnAnswerWithTheReasonAsWritten) {
  auto response = Send(At("/status/418"));
  // A 4xx status is still a successful exchange; an error result is kept for when no usable answer
  // came.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->status_text, "418 Reason Here");
  EXPECT_EQ(response->body, "nope\n");
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimitOnly) {
  Request request = At("/redirect/3");
  // The limit is inclusive: three hops pass with 3, and the same address fails with 2.
  request.max_redirects = 3;
  auto followed = Send(request);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->effective_url, server_.url() + "/echo");

  request.max_redirects = 2;
  auto too_many = Send(request);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, ErrorKind::kUnavailable);

  // With max_redirects left at its default, the 302 itself is the answer.
  Request not_followed = At("/redirect/1");
  auto answer = Send(not_followed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
}

TEST_F(HttpClientTest, NeverFollowsARedirectToAnotherScheme) {
  Request request = At("/elsewhere");
  // Room for five hops, so the refusal can't come from the redirect limit, which would give
  // kUnavailable.
  request.max_redirects = 5;
  auto response = Send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kInvalidArgument);
  Request file_url;
  file_url.url = "file:///etc/passwd";
  EXPECT_FALSE(Send(file_url));
}

TEST_F(HttpClientTest, CutsTheKeptBodyAtTheLimit) {
  Request request = At("/big");
  request.max_body_bytes = 65'536;
  auto response = Send(request);
  ASSERT_TRUE(response) << response.error().text();
  // Cutting is not an error: 65,536 bytes are kept, body_cut says so, and content_length still
  // gives the full 2,000,000.
  EXPECT_EQ(response->body.size(), 65'536u);
  EXPECT_TRUE(response->body_cut);
  EXPECT_EQ(response->content_length, 2'000'000u);
}

TEST_F(HttpClientTest, StreamsTheBodyInPieces) {
  Request request = At("/big");
  std::size_t received = 0;
  // The callback captures received by reference, so that variable must outlive Send. With a
  // callback set, the body goes there and response->body stays empty.
  request.on_body = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  auto response = Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(received, 2'000'000u);
  EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClientTest, TimeLimitAndStopEndTheExchange) {
  Request timed = At("/slow");
  timed.timeout = std::chrono::milliseconds(300);
  auto late = Send(timed);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::kTimeout);
  // Only the start of the text is fixed: the method written as "Get" and the quoted address. The
  // reason after it is left open.
  EXPECT_TRUE(late.error().text().starts_with("Get \"" + server_.url() + "/slow\": ")) << late.error().text();

  std::stop_source stop;
  Request stopped = At("/slow");
  stopped.stop = stop.get_token();
  // Send blocks this thread, so the stop has to come from another one. The 100 ms pause lets the
  // request get under way, and the jthread joins itself at the end of the test, before stop is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto cancelled = Send(stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
}

TEST(HttpClientOfflineTest, ARefusedConnectionIsUnavailable) {
  Request request;
  // Port 1 on the loopback address normally has no listener, so the connection is refused well
  // before the five seconds pass.
  request.url = "http://127.0.0.1:1/";
  request.timeout = std::chrono::seconds(5);
  auto response = Send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kUnavailable);
}

TEST(FormEncodeTest, SortsKeysAndWritesSpacesAsPlus) {
  // A literal "+" must become %2B, since a bare one stands for a space.
  EXPECT_EQ(FormEncode({{"scope", "a b"}, {"client_id", "torvanel-local"}, {"device_code", "x/y+z"}}),
            "client_id=torvanel-local&device_code=x%2Fy%2Bz&scope=a+b");
  EXPECT_EQ(FormEncode({}), "");
  // Escaping works on UTF-8 bytes, so "ñ" gives two escapes, C3 and B1. The four marks after it
  // stay as they are.
  EXPECT_EQ(QueryEscape("ñ~._-"), "%C3%B1~._-");
}

}  // namespace
}  // namespace nexadel::httpclient
