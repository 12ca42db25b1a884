// The HTTP server on real sockets: a server on 127.0.0.1 port 0 in this process,
// driven by a client that sends bytes exactly as written.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <future>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "platform/system.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace nexadel::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawResponse;
using testing::SimpleRequest;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

// Given to the server as its tunnel host. Requests that should seem to come through the tunnel
// repeat this name in their Host header.
constexpr char kTunnelHost[] = "tunel.example";
constexpr char kToken[] = "token-del-equipo";

std::string Ping(int id = 1) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

// Runs one real server per test on a background thread. A test first changes the settings it cares
// about, then calls Start(), which copies them into the server; later changes to those members
// have no effect. SetDevice() is separate, so that the state before a tunnel is known can be
// tested too.
class HttpServerTest : public ::testing::Test {
 protected:
  // Closes the server even when a test returned early on a failed assertion. Without it,
  // destroying serving_ would wait for a Serve() that nobody ends.
  ~HttpServerTest() override { Stop(); }

  // Starts the server on a free port and waits until it listens.
  void Start() {
    fs::create_directories(temp_.path() / "data");
    ServerOptions options;
    // Port 0 lets the system choose a free port, so tests can run side by side.
    options.listen_address = "127.0.0.1:0";
    // Only text for the banner and /health. It does not follow the real port, which keeps the
    // expected bodies constant.
    options.public_url = "http://127.0.0.1:8027/mcp";
    options.library_directory = temp_.path() / "data" / "library";
    options.sites_directory = temp_.path() / "data" / "sites";
    options.pid_file_path = pid_file_;
    options.tunnel_host = kTunnelHost;
    options.limits = limits_;
    options.max_workers = max_workers_;
    options.stop_on_signals = stop_on_signals_;
    std::promise<int> listening;
    // The promise is a local captured by reference, so the callback has to run before Start()
    // returns. It may run only once, because a second set_value would throw.
    options.on_listening = [&listening](int port) { listening.set_value(port); };
    ServerServices services;
    services.handle_message = handle_message_;
    services.script_count = [] { return std::size_t{3}; };
    services.code_index_status = [] { return cbm::StatusReport{cbm::IndexStatus::kReady, "listo"}; };
    server_ = std::make_unique<HttpServer>(std::move(options), std::move(services));
    // Routes are registered before the serving thread starts.
    for (Handler* handler : device_routes_) server_->SetDeviceRoute(*handler);
    auto port = listening.get_future();
    // Serve() blocks until the server is closed, so it gets its own thread and its result is
    // collected in Stop().
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    // If listening fails, the callback never comes and this bounded wait ends the setup instead of
    // hanging. The assertion leaves Start() only, not the test that called it.
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }

  void Stop() {
    // Makes a second call harmless: a test may stop the server itself and the destructor still
    // calls this.
    if (!server_) return;
    server_->Close();
    // Serve() must have returned before server_ is reset, since the background task is still using
    // that object until then.
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    // get() empties the future, so it can be called once per Start().
    EXPECT_TRUE(serving_.get());
    server_.reset();
  }

  // Makes the server accept tunnel requests. Until then /mcp answers 403 whatever the client
  // sends. The device name is also the segment that device routes have under /d/.
  void SetDevice() { server_->SetTunnelDevice("equipo1", "https://tunel.example/d/equipo1/mcp", "u1", "n1", kToken); }

  // Extra headers are complete lines, each ending in "\r\n", because they are pasted into the
  // request as they are.
  RawResponse Get(const std::string& target, const std::string& headers = "") {
    return RawExchange(port_, SimpleRequest("GET", target, port_, headers));
  }

  RawResponse TunnelPost(const std::string& body, const std::string& headers = "") {
    // Written by hand because it needs the tunnel's Host and token. "Connection: close" makes the
    // end of the answer visible to the client as the end of the connection.
    return RawExchange(port_, "POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " +
                                  std::string(kToken) + "\r\n" + headers + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  fs::path Site(const std::string& relative) const { return temp_.path() / "data" / "sites" / relative; }

  // Declared first, since the default value of pid_file_ is built from it.
  TempDir temp_;
  fs::path pid_file_ = temp_.path() / "data" / "nexadel.pid";
  Limits limits_;
  std::size_t max_workers_ = 64;
  bool stop_on_signals_ = false;
  mcp::Dispatcher dispatcher_{{}, {}};
  mcp::Protocol protocol_{dispatcher_, ""};
  // The default passes messages to a protocol with an empty dispatcher and ignores the stop token.
  // Tests that need a slow or blocking call replace it before Start().
  MessageHandler handle_message_ = [this](std::string_view message, std::stop_token) {
    return protocol_.Handle(message);
  };
  // Not owned: each handler must stay alive while the server can still route requests to it.
  std::vector<Handler*> device_routes_;
  std::unique_ptr<HttpServer> server_;
  // Declared after server_ and therefore destroyed before it. A future from std::async waits for
  // its task on destruction, so the task cannot outlive the server it uses.
  std::future<Result<void>> serving_;
  int port_ = 0;
};

TEST_F(HttpServerTest, RootHealthAndTheFixedAnswers) {
  Start();
  const RawResponse banner = Get("/");
  EXPECT_EQ(banner.status, 200);
  EXPECT_EQ(banner.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(banner.body, "Nexadel en ejecución. http://127.0.0.1:8027/mcp\n");

  // A trailing slash makes a different path: "/health/" is neither served nor redirected to
  // "/health".
  for (const std::string target : {"/nada", "/mcp/", "/health/", "/mcp/x"}) {
    const RawResponse missing = Get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n") << target;
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
  }

  const RawResponse post_health = RawExchange(port_, SimpleRequest("POST", "/health", port_));
  EXPECT_EQ(post_health.status, 405);
  EXPECT_EQ(post_health.body, "method not allowed\n");

  // Written while the server is already running, so the version cannot have been read at startup.
  // The surrounding space and newline must not reach the answer.
  WriteTestFile(temp_.path() / "data" / "release-version", " 1.4.2\n");
  const RawResponse health = Get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
  EXPECT_EQ(health.header("cache-control"), "no-store");
  // As a JSON string: Windows' separators are escaped.
  const std::string library = Dump(Json(PathText(temp_.path() / "data" / "library")));
  // The body is compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(health.body, R"({"ok":true,"status":"running","version":"1.4.2","url":"http://127.0.0.1:8027/mcp",)"
                         R"("publicUrl":"","libraryDirectory":)" +
                             library + R"(,"scriptCount":3,"cbmStatus":"ready","cbmDetail":"listo"})");
  SetDevice();
  // The new public address shows up without a restart.
  EXPECT_EQ(ParseJson(Get("/health").body)->at("publicUrl"), "https://tunel.example/d/equipo1/mcp");
}

TEST_F(HttpServerTest, TheDispatcherRedirectsToSlashedAndCleanedPaths) {
  Start();
  struct Case {
    std::string target, location;
  };
  // Paths are decoded and cleaned before the redirect is built: "%65" is "e", so "/privat%65"
  // leads to "/private/". Steps above the root stay at the root, which turns
  // "/private/%2e%2e/%2e%2e/secreto.txt" into "/secreto.txt". The query is carried over.
  const Case cases[] = {
      {"/private", "/private/"},
      {"/public?a=1", "/public/?a=1"},
      {"/privat%65", "/private/"},
      {"//health", "/health"},
      {"/x/../health?q=2", "/health?q=2"},
      {"/./private", "/private/"},
      {"/private/%2e%2e/%2e%2e/secreto.txt", "/secreto.txt"},
      {"/private/..%2f..%2fsecreto.txt", "/secreto.txt"},
      {"/private/../secreto.txt", "/secreto.txt"},
  };
  for (const Case& c : cases) {
    const RawResponse response = Get(c.target);
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.header("location"), c.location) << c.target;
  }
}

TEST_F(HttpServerTest, TheGuardOnRealConnections) {
  Start();
  // A client bound to 127.0.0.2 reaches the listener on 127.0.0.1 but is no loopback peer here.
  RawConnection other_peer(port_, "127.0.0.2");
  other_peer.Send(SimpleRequest("GET", "/health", port_));
  const auto refused = other_peer.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "origen no permitido\n");

  // Both requests come from the same loopback peer with the same Host, so the Origin alone
  // decides.
  EXPECT_EQ(Get("/health", "Origin: https://evil.example\r\n").status, 403);
  EXPECT_EQ(Get("/health", "Origin: http://localhost:3000\r\n").status, 200);
  EXPECT_EQ(RawExchange(port_, "GET /health HTTP/1.1\r\nHost: LOCALHOST:8027\r\nConnection: close\r\n\r\n").status,
            200);
  EXPECT_EQ(RawExchange(port_, "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n").status,
            403);
  // An absolute-form target names the host the request is for.
  EXPECT_EQ(RawExchange(port_, "GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Connection: close\r\n\r\n").status,
            403);

  // Before the tunnel reported a device nothing reaches /mcp, not even with the tunnel host.
  EXPECT_EQ(TunnelPost(Ping()).body, "el MCP solo acepta el tunel\n");
  SetDevice();
  // With the right token and the tunnel's Host, a foreign Origin is no reason to refuse.
  const RawResponse through_tunnel = TunnelPost(Ping(), "Origin: https://evil.example\r\n");
  EXPECT_EQ(through_tunnel.status, 200);
  EXPECT_EQ(through_tunnel.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // "%6d" is "m" and "%64" is "d", so these are all tunnel-only paths once decoded and cleaned.
  // The 403 instead of a 301 shows that the guard judges the cleaned path before any redirect is
  // sent.
  for (const std::string target : {"/mcp", "/%6dcp", "/x/../mcp", "/d/equipo1/mcp", "/%64/x"}) {
    const RawResponse local = RawExchange(port_, SimpleRequest("POST", target, port_, "", Ping()));
    EXPECT_EQ(local.status, 403) << target;
    EXPECT_EQ(local.body, "el MCP solo acepta el tunel\n") << target;
  }
  // As long as the right token and different in the last character only, so a check of length or
  // prefix would not be enough.
  const RawResponse wrong_token = RawExchange(
      port_, "POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: token-del-equipX\r\n"
             "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(wrong_token.status, 403);
}

TEST_F(HttpServerTest, McpPostAnswersInEachForm) {
  Start();
  SetDevice();
  // When the client accepts both forms, plain JSON is chosen. The event stream form is used when
  // it is the one form accepted.
  const RawResponse json = TunnelPost(Ping(7), "Accept: application/json, text/event-stream\r\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("content-type"), "application/json");
  EXPECT_EQ(json.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
  // 32 hexadecimal digits. The later answers must repeat the same value: the id belongs to the
  // running server, not to a single request.
  const std::string session = json.header("mcp-session-id");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);

  const RawResponse stream = TunnelPost(Ping(8), "Accept: text/event-stream\r\n");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.body, "event: message\ndata: {\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n\n");
  EXPECT_EQ(stream.header("mcp-session-id"), session);

  // A message without an id expects no reply, so the status is 202 and the body is empty.
  const RawResponse notification = TunnelPost(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(notification.status, 202);
  EXPECT_EQ(notification.body, "");
  EXPECT_EQ(notification.header("mcp-session-id"), session);

  // A parse error is an answer of the protocol, so HTTP still reports 200. The id is null because
  // none could be read.
  const RawResponse garbage = TunnelPost("esto no es json");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_EQ(garbage.body, R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})");

  // A body of exactly 2,000,000 bytes is whole; one byte more is cut and no longer JSON.
  std::string exact = Ping(9);
  // The spaces go in just before the closing brace, where JSON allows them, and fill the message
  // up to exactly kMcpBodyLimit bytes.
  exact.insert(exact.size() - 1, std::string(kMcpBodyLimit - exact.size(), ' '));
  EXPECT_EQ(TunnelPost(exact).body, R"({"id":9,"jsonrpc":"2.0","result":{}})");
  std::string longer = Ping(10);
  // One space more pushes the closing brace past the limit. Cutting there leaves an unclosed
  // object, hence the same parse error as for garbage.
  longer.insert(longer.size() - 1, std::string(kMcpBodyLimit + 1 - longer.size(), ' '));
  EXPECT_EQ(TunnelPost(longer).body, garbage.body);

  // The token and Host are right, so the guard lets these through and the method itself is what
  // gets refused.
  for (const std::string method : {"DELETE", "OPTIONS", "PUT"}) {
    const RawResponse refused = RawExchange(
        port_, method + " /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + kToken +
                   "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "method not allowed\n") << method;
  }
}

TEST_F(HttpServerTest, AnExpectContinueBodyIsAskedFor) {
  Start();
  SetDevice();
  RawConnection connection(port_);
  const std::string body = Ping(3);
  // Only the head is sent. The body waits for the interim answer, as the Expect header announces.
  connection.Send("POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
                  "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const auto go_on = connection.Read(5s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  connection.Send(body);
  const auto reply = connection.Read(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequestsAndPipelining) {
  Start();
  RawConnection connection(port_);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Three requests in one write. The server has to keep the bytes after the first request and
  // answer them in order on the same connection.
  connection.Send(request + request + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    const auto health = connection.Read();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  const auto banner = connection.Read();
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->body, "Nexadel en ejecución. http://127.0.0.1:8027/mcp\n");
  // HTTP/1.0 without keep-alive ends after one response.
  RawConnection old(port_);
  // Sent without a Host header, which HTTP/1.0 does not require; an HTTP/1.1 request without one
  // gets 400.
  old.Send("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.ClosedByPeer(5s));
}

// Many clients at once, each on its own kept-alive connection, mixing plain pages,
// quick messages and tool calls (which go to the workers): every answer reaches
// the connection that asked, in order, while the device is being set again.
TEST_F(HttpServerTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  // Fewer workers than the 12 clients, so tool calls have to queue for one.
  max_workers_ = 4;
  Start();
  SetDevice();
  constexpr int kClients = 12;
  constexpr int kRounds = 15;
  std::atomic<bool> clients_done{false};
  // Sets the same device about every millisecond, so that requests read the device data while it
  // is being replaced.
  std::thread setter([&] {
    while (!clients_done) {
      SetDevice();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::future<std::string>> clients;
  for (int client = 0; client < kClients; ++client) {
    // The client number is captured by value because the loop variable changes and ends while the
    // tasks run.
    clients.push_back(std::async(std::launch::async, [&, client]() -> std::string {
      RawConnection connection(port_);
      for (int round = 0; round < kRounds; ++round) {
        // Unique across clients as long as rounds stay below 1000: client 3 in round 7 uses 3007.
        // An answer meant for another connection is therefore recognised by its id.
        const int id = client * 1000 + round;
        // Even rounds send a ping and odd ones a tool call, so each connection alternates between
        // quick and worker requests.
        const std::string body = round % 2 == 0 ? Ping(id)
                                                : R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                                      R"(,"method":"tools/call","params":{"name":"x","arguments":{}}})";
        connection.Send(
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            "POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " +
            std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto health = connection.Read();
        // Failures are returned as text and checked in the main thread, since a fatal assertion
        // cannot leave a function that returns a value.
        if (!health || health->status != 200) return "sin /health en la vuelta " + std::to_string(id);
        const auto reply = connection.Read();
        if (!reply || reply->status != 200) return "sin respuesta MCP en la vuelta " + std::to_string(id);
        const auto parsed = ParseJson(reply->body);
        if (!parsed || parsed->at("id") != id)
          return "respuesta ajena en la vuelta " + std::to_string(id) + ": " + reply->body;
      }
      return "";
    }));
  }
  for (auto& client : clients) {
    ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(client.get(), "");
  }
  // Has to be set before the join, or the setter would loop forever.
  clients_done = true;
  setter.join();
}

TEST_F(HttpServerTest, TheEventStreamStaysOpenUntilTheClientLeaves) {
  // All three limits are far shorter than the 1.5 seconds of silence below, so any that still
  // applied to an open stream would cut it.
  limits_.header = 200ms;
  limits_.request = 200ms;
  limits_.write = 200ms;
  Start();
  SetDevice();
  RawConnection stream(port_);
  stream.Send("GET /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) + "\r\n\r\n");
  // The body of this answer has no end, so the head is read by itself and the first piece of the
  // stream is awaited afterwards.
  const auto head = stream.Read(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("cache-control"), "no-cache");
  EXPECT_EQ(head->header("mcp-session-id"), server_->SessionId());
  // A line that starts with a colon is a comment in an event stream. It gives the client bytes at
  // once without delivering an event.
  EXPECT_TRUE(stream.ReadUntil(": nexadel\n\n", 5s));
  // Well past every time limit nothing more arrives and the connection stays.
  EXPECT_FALSE(stream.ClosedByPeer(1500ms));
  // The first comment takes 11 bytes, so a search from position 20 can find only a second one.
  EXPECT_EQ(stream.Received().find("nexadel", 20), std::string::npos);
  stream.Close();
  EXPECT_EQ(Get("/health").status, 200);
}

#ifndef _WIN32
TEST_F(HttpServerTest, AStopSignalClosesOpenStreamsAtOnceAndRemovesThePidFile) {
  // What the process did with SIGINT before: the default, or ignoring it when it was
  // started in the background by a shell without job control.
  struct sigaction before {};
  // With no new action given, sigaction only reports the present one. It has to be read before
  // Start(), which installs the server's handler.
  sigaction(SIGINT, nullptr, &before);
  stop_on_signals_ = true;
  Start();
  SetDevice();
  EXPECT_EQ(ReadTestFile(pid_file_), std::to_string(platform::CurrentProcessId()));
  RawConnection stream(port_);
  stream.Send("GET /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) + "\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil(": nexadel\n\n", 5s));
  // A connection that has sent nothing must be closed by the signal too, not left to a time limit.
  RawConnection idle(port_);
  const auto signalled = std::chrono::steady_clock::now();
  std::raise(SIGINT);
  EXPECT_TRUE(stream.ClosedByPeer(2s));
  EXPECT_TRUE(idle.ClosedByPeer(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  // Waits directly and does not call Stop(): that would close the server itself and hide a signal
  // that did nothing.
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving_.get());
  // The future is already used up. Resetting the server makes the Stop() in the destructor return
  // at once instead of reading it again.
  server_.reset();
  EXPECT_FALSE(fs::exists(pid_file_));
  // The earlier reaction is back once serving ended.
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, before.sa_handler);
}
#endif  // _WIN32

TEST_F(HttpServerTest, AClientThatLeavesStopsItsRequest) {
  std::promise<void> entered, stopped;
  // Stands in for a long tool call: it reports that it was entered, then sleeps until its stop
  // token fires or 20 seconds pass. The predicate is always false, so no stray wakeup ends the
  // wait.
  handle_message_ = [&](std::string_view, std::stop_token stop) {
    entered.set_value();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, 20s, [] { return false; });
    if (stop.stop_requested()) stopped.set_value();
    return mcp::HandleResult{"", true};
  };
  Start();
  SetDevice();
  {
    // The inner block is the point of the test: at its end the connection is destroyed and closed
    // while the call is still running.
    RawConnection client(port_);
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lento"}})";
    client.Send("POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
                "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
    // Leaving before the handler has started would test an abandoned request, not a running one.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    // While the call runs, other requests are answered.
    EXPECT_EQ(Get("/health").status, 200);
  }
  // Five seconds is well below the handler's own 20, so the promise can be kept in time only
  // through the stop token.
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(HttpServerTest, QuickMessagesAreAnsweredWhileEveryWorkerRunsAToolCall) {
  // A single worker, so one blocked tool call occupies all of them.
  max_workers_ = 1;
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, so that any number of handler calls can wait for the one release.
  std::shared_future<void> released = release.get_future().share();
  handle_message_ = [&](std::string_view message, std::stop_token) {
    // Looks for the plain spelling only. The later call written "tools\/call" does not match, so
    // it neither blocks here nor sets the promise a second time, which would throw; what holds it
    // back is the lack of a free worker.
    if (message.find("tools/call") != std::string_view::npos) {
      entered.set_value();
      released.wait();
    }
    return protocol_.Handle(message);
  };
  Start();
  SetDevice();
  auto call = std::async(std::launch::async, [&] {
    return TunnelPost(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})");
  });
  // The other requests go out only once the worker is known to be taken.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // The one worker is busy: a ping, a list and a notification don't wait for it,
  // while a call spelled with an escape does.
  auto ping = std::async(std::launch::async, [&] { return TunnelPost(Ping(2)); });
  auto list = std::async(std::launch::async, [&] { return TunnelPost(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"); });
  auto note = std::async(std::launch::async, [&] { return TunnelPost(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"); });
  auto escaped = std::async(std::launch::async, [&] {
    return TunnelPost(R"({"jsonrpc":"2.0","id":4,"method":"tools\/call","params":{"name":"x","arguments":{}}})");
  });
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ping.get().body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
  ASSERT_EQ(list.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(list.get().status, 200);
  ASSERT_EQ(note.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(note.get().status, 202);
  // In JSON "\/" is another spelling of "/", so this is a tool call too and must queue. Still
  // having no answer after 300 ms, while the quick messages were answered, shows that it waits.
  EXPECT_EQ(escaped.wait_for(300ms), std::future_status::timeout);
  // Lets the first call finish, which frees the worker for the queued one.
  release.set_value();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get().status, 200);
  ASSERT_EQ(escaped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(escaped.get().status, 200);
}

TEST_F(HttpServerTest, BadHttpGetsTheLibraryAnswerOrAClosedConnection) {
  limits_.header = 300ms;
  limits_.request = 500ms;
  Start();
  const RawResponse garbage = RawExchange(port_, "HELLO THERE\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  // "zz" is not a pair of hexadecimal digits, so the path cannot be decoded.
  const RawResponse bad_escape = RawExchange(port_, "GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(bad_escape.status, 400);
  const RawResponse no_host = RawExchange(port_, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(no_host.status, 400);
  // 70 KiB in one header is over the limit for the whole head, which has its own status, 431.
  const RawResponse huge_header =
      RawExchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge_header.status, 431);

  // A body longer than announced: the rest is read as the next request, which is garbage.
  RawConnection longer(port_);
  // The length of 2 covers the first "{}" only. The next request line would be "{}{}{}", so the
  // connection is closed after the first answer.
  longer.Send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}{}{}{}\r\n\r\n");
  const auto first = longer.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 405);
  EXPECT_TRUE(longer.ClosedByPeer(5s));

  // Silent clients and short bodies are cut by the time limits.
  RawConnection silent(port_);
  EXPECT_TRUE(silent.ClosedByPeer(5s));
  RawConnection half_header(port_);
  half_header.Send("GET /health HTTP/1.1\r\nHost: 127.0");
  EXPECT_TRUE(half_header.ClosedByPeer(5s));
  SetDevice();
  RawConnection short_body(port_);
  // Ten bytes of the announced 100 arrive. The client keeps the connection open, so only the
  // request limit can end the wait.
  short_body.Send("POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
                  "\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
  EXPECT_TRUE(short_body.ClosedByPeer(5s));
  {
    // This client disappears in the middle of its body. The request after the block shows that the
    // server carries on.
    RawConnection vanishing(port_);
    vanishing.Send("POST /mcp HTTP/1.1\r\nHost: tunel.example\r\nContent-Length: 100\r\n\r\n{");
  }
  EXPECT_EQ(Get("/health").status, 200);
}

// Writes without end until the response refuses more. It serves a single request: a second one
// would set the promise again and throw.
class EndlessWriter final : public Handler {
 public:
  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return true; }
  void Serve(Request&, ResponseWriter& response) override {
    const std::string chunk(64 * 1024, 'x');
    response.Header().Set("Content-Type", "text/plain");
    // Write or Flush returning false is the only way out, so the handler depends on the server to
    // report a cut connection.
    while (response.Write(chunk) && response.Flush()) {
    }
    ended.set_value();
  }
  std::promise<void> ended;
};

TEST_F(HttpServerTest, TheWriteLimitEndsAResponseThatGoesOnTooLong) {
  // Must be set before Start(), like the route below. The limit covers the whole response, not
  // just the wait for a slow reader to take one piece.
  limits_.write = 300ms;
  EndlessWriter endless;
  device_routes_.push_back(&endless);
  Start();
  SetDevice();
  RawConnection client(port_);
  client.Send("GET /d/equipo1/x HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
              "\r\n\r\n");
  // The client reads nothing: the writer fills the buffers and the limit cuts it.
  EXPECT_EQ(endless.ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(client.ClosedByPeer(10s));
}

TEST_F(HttpServerTest, RoutesRegisteredForTheDeviceAndTheLocalModel) {
  class Echo final : public Handler {
   public:
    // Well above the five bytes that the request below sends.
    std::size_t BodyLimit(const Request&) const override { return 100; }
    bool MayBlock(const Request&) const override { return true; }
    void Serve(Request& request, ResponseWriter& response) override {
      response.Header().Set("Content-Type", "text/plain");
      response.WriteHead(200);
      response.Write(request.method + " " + request.path + " " + request.body);
      // Sends the first part before the handler has finished. The total length is unknown at that
      // point, so the answer has to be chunked.
      response.Flush();
      response.Write(" fin");
    }
  } echo;
  device_routes_.push_back(&echo);
  Start();
  SetDevice();
  const RawResponse answer = RawExchange(
      port_, "POST /d/equipo1/token HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
                 "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhola!");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer.body, "POST /d/equipo1/token hola! fin");
  // The same path with a local Host stays closed, although a handler is registered for it.
  EXPECT_EQ(Get("/d/equipo1/token").status, 403);
}

TEST_F(HttpServerTest, PiecesGoOutAsChunksOfAtMostThePieceSize) {
  class Pieces final : public Handler {
   public:
    std::size_t BodyLimit(const Request&) const override { return 0; }
    bool MayBlock(const Request&) const override { return true; }
    void Serve(Request&, ResponseWriter& response) override {
      response.Header().Set("Content-Type", "application/x-ndjson");
      response.WriteHead(200);
      response.Flush();
      // 10000 bytes in pieces of at most 4096 make 4096 + 4096 + 1808. Chunk sizes are written in
      // hexadecimal, so the wire shows 1000, 1000 and 710.
      response.WritePieces(std::string(10000, 'a'), 4096);
      // A separate call gives a separate chunk, even for one byte; it is not joined to the 1808
      // before it.
      response.WritePieces("\n", 4096);
    }
  } pieces;
  device_routes_.push_back(&pieces);
  Start();
  SetDevice();
  RawConnection client(port_);
  client.Send("GET /d/equipo1/x HTTP/1.1\r\nHost: tunel.example\r\nX-Torvanel-Tunnel: " + std::string(kToken) +
              "\r\nConnection: close\r\n\r\n");
  // The chunk of size zero ends the body. Raw bytes are read here because a parsed response would
  // hide where the chunks begin and end.
  ASSERT_TRUE(client.ReadUntil("\r\n0\r\n\r\n", 10s));
  const std::string& wire = client.Received();
  const std::size_t body = wire.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string a4096(4096, 'a');
  // The first blank line ends the head, and the four bytes of "\r\n\r\n" are skipped to reach the
  // first chunk size.
  EXPECT_EQ(wire.substr(body + 4), "1000\r\n" + a4096 + "\r\n1000\r\n" + a4096 + "\r\n710\r\n" +
                                       std::string(1808, 'a') + "\r\n1\r\n\n\r\n0\r\n\r\n");
}

class SitesTest : public HttpServerTest {
 protected:
  // The files exist before the server starts. The two named secreto.txt lie outside the public and
  // private folders, and their text serves as a marker that must not appear in any answer.
  void SetUp() override {
    WriteTestFile(Site("private/index.html"), "<html><body>privado</body></html>");
    WriteTestFile(Site("private/estilo.css"), "body { color: red; }");
    WriteTestFile(Site("private/numeros.txt"), "0123456789");
    WriteTestFile(Site("private/sub/index.html"), "<p>sub</p>");
    // Has no extension, so its type can be told only from the PNG signature at the start of the
    // content.
    WriteTestFile(Site("private/imagen"), "\x89PNG\r\n\x1a\n0000");
    WriteTestFile(Site("public/estilo.css"), "p { margin: 0 }");
    WriteTestFile(Site("secreto.txt"), "SECRETO");
    WriteTestFile(temp_.path() / "data" / "secreto.txt", "SECRETO");
    Start();
  }
};

TEST_F(SitesTest, ServesFilesWithTheirTypesAndTheIndex) {
  const RawResponse index = Get("/private/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<html><body>privado</body></html>");
  EXPECT_FALSE(index.header("last-modified").empty());
  EXPECT_EQ(index.header("accept-ranges"), "bytes");

  const RawResponse css = Get("/public/estilo.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "p { margin: 0 }");
  EXPECT_EQ(Get("/private/imagen").header("content-type"), "image/png");

  // An explicit index.html is sent to its folder by a relative address that keeps the query, so
  // that the page has one address.
  const RawResponse to_folder = Get("/private/index.html?v=2");
  EXPECT_EQ(to_folder.status, 301);
  EXPECT_EQ(to_folder.header("location"), "./?v=2");
  EXPECT_EQ(Get("/private/sub/index.html").header("location"), "./");
  // Only the top folder of a site serves its index. "/private/sub/" gives 404 although it contains
  // an index.html, and "/public/" has none at all.
  for (const std::string target : {"/private/sub", "/private/sub/", "/private/falta.css", "/public/"}) {
    EXPECT_EQ(Get(target).status, 404) << target;
  }

  const RawResponse head = RawExchange(port_, SimpleRequest("HEAD", "/private/estilo.css", port_), true);
  EXPECT_EQ(head.status, 200);
  // The size of the file that a GET would send, 20 bytes, although no body follows.
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(RawExchange(port_, SimpleRequest("POST", "/private/estilo.css", port_)).status, 405);

  // Through the tunnel's host the local sites are not there.
  SetDevice();
  EXPECT_EQ(RawExchange(port_, "GET /public/estilo.css HTTP/1.1\r\nHost: tunel.example\r\nConnection: close\r\n\r\n")
                .status,
            404);
}

TEST_F(SitesTest, RangesAndConditionalRequests) {
  // Both ends are included: 2-4 is three bytes of the ten. "-3" means the last three, and "8-"
  // runs from byte 8 to the end.
  const RawResponse one = Get("/private/numeros.txt", "Range: bytes=2-4\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("content-range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(Get("/private/numeros.txt", "Range: bytes=-3\r\n").body, "789");

  const RawResponse several = Get("/private/numeros.txt", "Range: bytes=0-1,8-\r\n");
  EXPECT_EQ(several.status, 206);
  const std::string type = several.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is chosen by the server, so the expected body has to be built from the one in the
  // header.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(several.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\n\r\n01\r\n--" + boundary +
                              "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
                              "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(std::to_string(several.body.size()), several.header("content-length"));

  const RawResponse past_end = Get("/private/numeros.txt", "Range: bytes=20-\r\n");
  // The answer states the real size, 10, so that the client can ask for a range that exists. An
  // unknown unit is refused with the same status instead of being ignored.
  EXPECT_EQ(past_end.status, 416);
  EXPECT_EQ(past_end.header("content-range"), "bytes */10");
  EXPECT_EQ(Get("/private/numeros.txt", "Range: lines=1-2\r\n").status, 416);

  // The server's own date is sent back to it, so "not modified since" holds exactly. The 1994 date
  // is older than the file, which gives the full content for If-Modified-Since and 412 for
  // If-Unmodified-Since.
  const std::string modified = Get("/private/numeros.txt").header("last-modified");
  const RawResponse not_modified = Get("/private/numeros.txt", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(Get("/private/numeros.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n").status, 200);
  EXPECT_EQ(Get("/private/numeros.txt", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n").status, 412);
  // A Range under an If-Range that no longer holds gets the whole file.
  const RawResponse stale =
      Get("/private/numeros.txt", "Range: bytes=0-1\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  EXPECT_EQ(Get("/private/numeros.txt", "Range: bytes=0-1\r\nIf-Range: " + modified + "\r\n").status, 206);
}

// Every byte but letters and digits as %XX.
std::string EscapeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      // The high four bits give the first digit and the low four the second: a backslash, 0x5C,
      // becomes "%5C".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

TEST_F(SitesTest, ALinkOutOfTheSiteFolderIsNotFollowed) {
  // The link itself lies in the site folder and its target is readable, so the 404 comes from
  // where the link leads.
  fs::create_symlink(temp_.path() / "data" / "secreto.txt", Site("private/enlace.txt"));
  const RawResponse response = Get("/private/enlace.txt");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body.find("SECRETO"), std::string::npos);
}

TEST_F(SitesTest, NothingOutsideTheSiteFolderIsServed) {
  // With "\\" separators only: a "/" would be cleaned by the dispatcher first.
  std::string secret = PathText(temp_.path() / "data" / "secreto.txt");
  std::replace(secret.begin(), secret.end(), '/', '\\');
  // Starts at the first backslash: "C:\\tmp" loses its drive, while a path that begins with the
  // separator stays whole.
  const std::string secret_without_drive = secret.substr(secret.find('\\'));
  const std::string targets[] = {
      "/private/..%5c..%5csecreto.txt",
      "/private/..%5Csecreto.txt",
      "/private/%5c..%5c..%5csecreto.txt",
      "/private/..\\secreto.txt",
      "/private/%2e%2e%5csecreto.txt",
      "/public/..%5c..%5cdata%5csecreto.txt",
      // Whole paths, with and without a drive, and names Windows reads otherwise.
      "/private/" + EscapeAll(secret),
      "/private/" + EscapeAll(secret_without_drive),
      "/private/%5c%5c127.0.0.1%5cc$%5cwindows%5cwin.ini",
      "/private/C:..%5csecreto.txt",
      "/private/..%20%5csecreto.txt",
      "/private/..%2e%5csecreto.txt",
      "/private/..%20.%5csecreto.txt",
      "/private/CON",
      "/private/nul",
      "/private/aux.css",
      "/private/COM1.txt",
      "/private/estilo.css:x",
  };
  // The status alone is not enough; the marker text must be absent from the body too.
  for (const std::string& target : targets) {
    const RawResponse response = Get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("SECRETO"), std::string::npos) << target;
  }
  // Raw and encoded dot segments are cleaned by the dispatcher first: they never reach a file.
  for (const std::string target : {"/private/../secreto.txt", "/private/%2e%2e/secreto.txt"}) {
    const RawResponse response = Get(target);
    EXPECT_EQ(response.status, 301) << target;
    EXPECT_EQ(response.body.find("SECRETO"), std::string::npos) << target;
  }
  // An encoded zero byte is a bad request, unlike the names above, which are merely not found.
  EXPECT_EQ(RawExchange(port_, SimpleRequest("GET", "/private/a%00b", port_)).status, 400);
}

TEST_F(SitesTest, ADeletedSitesFolderIsMadeAgain) {
  fs::remove_all(temp_.path() / "data" / "sites");
  // The request still fails, as the file is gone, but it creates the folder again. Each site is
  // made by a request for that site, so public needs one of its own.
  EXPECT_EQ(Get("/private/estilo.css").status, 404);
  EXPECT_TRUE(fs::is_directory(Site("private")));
  EXPECT_EQ(Get("/public/x.css").status, 404);
  EXPECT_TRUE(fs::is_directory(Site("public")));
}

TEST_F(SitesTest, LargeFilesAreStreamedWhole) {
  // Three MiB plus 17 bytes, so the size is no multiple of a round block size and a lost remainder
  // shows.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The letters repeat every 26 bytes, which divides no power of two, so a block that was skipped
  // or sent twice shifts the pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteTestFile(Site("public/grande.txt"), big);
  const RawResponse response = Get("/public/grande.txt");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(response.body == big);
  // 3145728 is 3 × 1024 × 1024, which leaves exactly the last 17 bytes.
  const RawResponse tail = Get("/public/grande.txt", "Range: bytes=3145728-\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(3145728));
}

TEST_F(HttpServerTest, PidFileRules) {
  Start();
  const std::string own = std::to_string(platform::CurrentProcessId());
  EXPECT_EQ(ReadTestFile(pid_file_), own);

  // A second server that cannot listen leaves the running one's pid file alone.
  WriteTestFile(pid_file_, "424242");
  ServerOptions second;
  second.listen_address = "127.0.0.1:" + std::to_string(port_);
  second.pid_file_path = pid_file_;
  second.stop_on_signals = false;
  HttpServer other(second, ServerServices{handle_message_, {}, {}, {}});
  // Called directly, without a thread: the port is already taken, so it returns an error instead
  // of serving.
  const auto failed = other.Serve();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("escuchar en 127.0.0.1:" + std::to_string(port_) + ": "))
      << failed.error().message;
  EXPECT_EQ(ReadTestFile(pid_file_), "424242");

  // On the way out the file is removed only while it holds this process's id.
  Stop();
  EXPECT_EQ(ReadTestFile(pid_file_), "424242");
  // Removed by hand so that the next Start() writes a new file with the right id. Starting again
  // works because Stop() reset the server.
  fs::remove(pid_file_);
  Start();
  Stop();
  EXPECT_FALSE(fs::exists(pid_file_));
}

}  // namespace
}  // namespace nexadel::http
