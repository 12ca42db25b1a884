// The local model engine and the chat page's proxy, against a fake Ollama server
// (a real child process on 127.0.0.1) and fake install scripts run by the real "sh".
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "build_settings.h"
#include "common/json.h"
#include "http/http_server.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "ollama/engine.h"
#include "ollama/proxy.h"
#include "support/python_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace nexadel::ollama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawResponse;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

const std::string kOrigin(settings::kChatOrigin);
const std::string kModel(settings::kDefaultModel);

fs::path Fixture(const std::string& name) { return fs::path(NEXADEL_SOURCE_DIR) / "tests/ollama/fixtures" / name; }

// Install scripts: each run adds a line to "intentos" beside it and keeps its environment in "entorno".
std::string Script(const std::string& body) {
  // "set -eu" ends the script at the first failing command or unset variable. The line in
  // "intentos" is appended, so lines add up over runs, while "entorno" is overwritten and shows
  // the latest run. Both are written before the body, so a body that fails or sleeps has already
  // been counted.
  return "set -eu\nhere=$(dirname \"$0\")\necho x >> \"$here/intentos\"\nenv > \"$here/entorno\"\n" + body + "\n";
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() { return 9; }  // the discard port, not served on loopback here

class OllamaTest : public ::testing::Test {
 protected:
  // temp_ must stay declared before fake_, because the fake server gets its directory and the path
  // of the log that OllamaLog reads.
  OllamaTest() : fake_(Fixture("fake_ollama.py"), temp_.path(), {(temp_.path() / "ollama.log").string()}) {}
  // The server's thread uses members of this fixture, so it has to end before they are destroyed.
  ~OllamaTest() override { StopServer(); }

  fs::path Library() const { return temp_.path() / "data" / "library"; }
  void InstallScript(const std::string& body) {
    // Writing the script again replaces it, which lets one test go through several scripts; the
    // engine finds it through library_directory.
    WriteTestFile(Library() / "ollama" / "install_ollama.sh", Script(body));
  }
  int Attempts() const {
    const fs::path file = Library() / "ollama" / "intentos";
    // The script creates the file, so no file means that no attempt has run.
    if (!fs::exists(file)) return 0;
    const std::string text = ReadTestFile(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  EngineOptions Options(std::string address = "") {
    EngineOptions options;
    options.library_directory = Library();
    // An empty address means the fake server on whichever port it got; a test passes its own
    // address to point the engine elsewhere.
    options.address = address.empty() ? "127.0.0.1:" + std::to_string(fake_.port()) : address;
    options.default_model = kModel;
    options.chat_origin = kOrigin;
    options.poll_interval = 20ms;
    return options;
  }

  // The HTTP server with the proxy on "/ollama".
  void StartServer(EngineOptions options, ProxyOptions proxy = {}) {
    // Each object is given a reference to the one before it: the route to the engine, the server
    // to the route. StopServer takes them down in the opposite order.
    engine_ = std::make_unique<Engine>(std::move(options));
    route_ = std::make_unique<OllamaRoute>(*engine_, proxy);
    http::ServerOptions server_options;
    // Port 0 lets the system pick a free port, so the real number is known only once the server
    // listens. on_listening passes it back through the promise.
    server_options.listen_address = "127.0.0.1:0";
    server_options.public_url = "http://127.0.0.1:8027/mcp";
    server_options.library_directory = Library();
    server_options.sites_directory = temp_.path() / "data" / "sites";
    server_options.pid_file_path = temp_.path() / "data" / "nexadel.pid";
    server_options.tunnel_host = "tunel.example";
    server_options.stop_on_signals = false;
    std::promise<int> listening;
    server_options.on_listening = [&listening](int port) { listening.set_value(port); };
    http::ServerServices services;
    services.handle_message = [this](std::string_view message, std::stop_token) { return protocol_.Handle(message); };
    server_ = std::make_unique<http::HttpServer>(std::move(server_options), std::move(services));
    // The route is set before Serve starts on its own thread, so no request can arrive while
    // "/ollama" has no handler.
    server_->SetOllamaRoute(*route_);
    auto port = listening.get_future();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    // Requests need port_, so StartServer returns only after the server reports its port. A failed
    // ASSERT leaves just this function, not the test that called it.
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
  }

  // Close makes Serve return and wait() sees it happen; only then can the server be destroyed,
  // followed by the route and the engine it used. Tests that build their own Engine have no
  // server_, hence the check.
  void StopServer() {
    if (server_) {
      server_->Close();
      serving_.wait();
      server_.reset();
    }
    route_.reset();
    engine_.reset();
  }

  std::string PageRequest(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& origin = kOrigin) {
    // The chat page reaches the proxy through the tunnel, whose host the request names.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: tunel.example\r\n";
    // An empty origin leaves the header out altogether, which is how the tests make a request
    // without Origin.
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    // Only POST announces a body, so a body given with another method would go out with no length.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "Connection: close\r\n\r\n" + body;
  }
  RawResponse Page(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& origin = kOrigin) {
    return RawExchange(port_, PageRequest(method, target, body, origin));
  }

  // The requests the fake Ollama received, in order.
  std::vector<Json> OllamaLog() const {
    std::vector<Json> entries;
    const fs::path file = temp_.path() / "ollama.log";
    if (!fs::exists(file)) return entries;
    std::ifstream in(file);
    // The log holds one JSON value per line, and each is dereferenced unchecked, so every line
    // must parse.
    for (std::string line; std::getline(in, line);) entries.push_back(*ParseJson(line));
    return entries;
  }

  TempDir temp_;
  testing::PythonServer fake_;
  mcp::Dispatcher dispatcher_{{}, {}};
  mcp::Protocol protocol_{dispatcher_, ""};
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<OllamaRoute> route_;
  std::unique_ptr<http::HttpServer> server_;
  std::future<Result<void>> serving_;
  int port_ = 0;
};

// Leading lone line feeds of a proxied answer, and the rest.
std::pair<std::size_t, std::string> SplitKeepAlive(const std::string& body) {
  // For "\n\n{}" this gives 2 and "{}". A body of nothing but line feeds counts them all and
  // leaves an empty rest.
  const std::size_t feeds = body.find_first_not_of('\n');
  if (feeds == std::string::npos) return {body.size(), ""};
  return {feeds, body.substr(feeds)};
}

// The fake's NDJSON answer.
std::string Stream(int lines, std::size_t big = 0) {
  // Tests compare this byte for byte with the proxied answer, so the spaces after the colons
  // matter. Stream(2) is "parte 0", "parte 1" and the done line; a non-zero big adds one line of
  // that many x's just before the done line.
  std::string body;
  for (int i = 0; i < lines; ++i)
    body += R"({"response": "parte )" + std::to_string(i) +
            R"(", "done": false})"
            "\n";
  if (big > 0)
    body += R"({"response": ")" + std::string(big, 'x') +
            R"(", "done": false})"
            "\n";
  return body + R"({"done": true})"
                "\n";
}

TEST(OllamaAddress, LoopbackHttpUrlsOnly) {
  struct Case {
    const char* value;
    std::string address;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1:11434"},
      {"http://127.0.0.1:18434", "127.0.0.1:18434"},
      {" http://localhost:18434/ ", "localhost:18434"},
      {"http://[::1]:5000", "[::1]:5000"},
      {"https://127.0.0.1:18434", "127.0.0.1:11434"},
      {"http://ollama.example:11434", "127.0.0.1:11434"},
      {"http://127.0.0.1", "127.0.0.1:11434"},
      {"http://127.0.0.1:80/api", "127.0.0.1:11434"},
      {"127.0.0.1:18434", "127.0.0.1:11434"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("NEXADEL_OLLAMA_URL", c.value);
    EXPECT_EQ(OllamaAddress(), c.address) << (c.value ? c.value : "(unset)");
  }
}

TEST(PrepareRequest, FillsChatAndGenerateCallsAndPassesTheRestThrough) {
  struct Case {
    std::string method, path, body;
    std::string upstream_path, upstream_body;
  };
  // Rewritten bodies have their keys sorted, and "model" and "options" are neighbours there:
  // "messages" comes before this piece, "prompt" and "stream" after it.
  const std::string defaults = R"("model":")" + kModel + R"(","options":{"num_predict":512})";
  // On "/ollama" itself, a POST with a prompt and no messages goes to /api/generate, any other
  // POST to /api/chat. The model is filled in when missing, blank or not a string, and options
  // that are not an object are replaced. num_predict is added only if the key is absent: 4096
  // stays, and so does an explicit null. Longer paths just lose the "/ollama" prefix and keep
  // their body untouched.
  const Case cases[] = {
      {"POST", "/ollama", R"({"prompt":"hola"})", "/api/generate", "{" + defaults + R"(,"prompt":"hola"})"},
      {"POST", "/ollama/", R"({"prompt":"p","messages":[]})", "/api/chat",
       R"({"messages":[],)" + defaults + R"(,"prompt":"p"})"},
      {"POST", "/ollama", "", "/api/chat", "{" + defaults + "}"},
      {"POST", "/ollama", " \n\t", "/api/chat", "{" + defaults + "}"},
      {"POST", "/ollama", R"({"options":{"num_predict":4096},"prompt":"x"})", "/api/generate",
       R"({"model":")" + kModel + R"(","options":{"num_predict":4096},"prompt":"x"})"},
      {"POST", "/ollama", R"({"options":{"num_predict":null,"temperature":0.5}})", "/api/chat",
       R"({"model":")" + kModel + R"(","options":{"num_predict":null,"temperature":0.5}})"},
      {"POST", "/ollama", R"({"options":[1],"model":"  "})", "/api/chat", "{" + defaults + "}"},
      {"POST", "/ollama", R"({"model":7})", "/api/chat", "{" + defaults + "}"},
      {"POST", "/ollama", R"({"stream":false,"model":"qwen3:8b","z":{"b":1,"a":"<&>"}})", "/api/chat",
       R"({"model":"qwen3:8b","options":{"num_predict":512},"stream":false,"z":{"a":"<&>","b":1}})"},
      {"POST", "/ollama/api/chat", R"({"messages":[]})", "/api/chat", R"({"messages":[]})"},
      {"GET", "/ollama/api/tags", "", "/api/tags", ""},
      {"GET", "/ollama", "", "/", ""},
      {"DELETE", "/ollama/api/delete", R"({"model":"x"})", "/api/delete", R"({"model":"x"})"},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    auto upstream = Prepare(request, kModel);
    ASSERT_TRUE(upstream) << c.path << " " << c.body << ": " << upstream.error().message;
    EXPECT_EQ(upstream->path, c.upstream_path) << c.body;
    EXPECT_EQ(upstream->body, c.upstream_body) << c.body;
  }
  // An empty or blank body was accepted above as {}, but JSON that is not an object, broken JSON
  // and text after the object are refused.
  for (const std::string body : {"[]", "\"texto\"", "{", "{\"a\":1} x", "nulo"}) {
    http::Request request;
    request.method = "POST";
    request.path = "/ollama";
    request.body = body;
    EXPECT_FALSE(Prepare(request, kModel)) << body;
  }
}

TEST_F(OllamaTest, EngineStatesFollowTheAttempts) {
  // The sleep keeps the attempt running long enough for the "installing" check below to see it.
  InstallScript("sleep 0.3\necho \"ok $OLLAMA_DEFAULT_MODEL\"");
  Engine engine(Options());
  EXPECT_EQ(engine.Status().status, "stopped");
  EXPECT_EQ(engine.Status().detail, "");
  engine.Ensure();
  // A second call during an attempt joins it; the count of 1 further down covers this call as well
  // as the one made when ready.
  engine.Ensure();
  EXPECT_EQ(engine.Status().status, "installing");
  ASSERT_TRUE(engine.WaitReady(10s, {}));
  EXPECT_EQ(engine.Status().status, "ok");
  engine.Ensure();
  EXPECT_EQ(Attempts(), 1) << "a ready engine starts no attempt";

  // The environment: the seven entries after the server's own, ours winning.
  const std::string environment = ReadTestFile(Library() / "ollama" / "entorno");
  for (const std::string& entry :
       {"OLLAMA_DEFAULT_MODEL=" + kModel, "OLLAMA_HOST=127.0.0.1:" + std::to_string(fake_.port()),
        std::string("OLLAMA_MAX_LOADED_MODELS=1"), std::string("OLLAMA_MAX_QUEUE=100"), "OLLAMA_ORIGINS=" + kOrigin,
        std::string("OLLAMA_KEEP_ALIVE=-1"), std::string("OLLAMA_NUM_PARALLEL=10")}) {
    // The line feed makes the value match to its end, so OLLAMA_MAX_LOADED_MODELS=10 would not
    // pass for =1.
    EXPECT_NE(environment.find(entry + "\n"), std::string::npos) << entry;
  }
}

TEST_F(OllamaTest, FailedAttemptsGiveTheirDetailAndAreRetried) {
  struct Case {
    std::string script, address, detail;
  };
  const std::string nowhere = "127.0.0.1:" + std::to_string(ClosedPort());
  // The detail is the script's output, stdout and stderr together, trimmed at its two ends only:
  // the blanks after "falló" survive because a line follows them. With no output the exit status
  // is used. A script that succeeds is not enough, since Ollama must also answer at the address.
  const Case cases[] = {
      {"echo '  la descarga falló  '\necho 'más' >&2\nexit 3", "", "la descarga falló  \nmás"},
      {"exit 2", "", "exit status 2"},
      {"echo ok", nowhere, "ollama no responde en " + nowhere},
  };
  for (const Case& c : cases) {
    InstallScript(c.script);
    // The count starts again for each case, so the 2 expected below belongs to one script.
    fs::remove(Library() / "ollama" / "intentos");
    Engine engine(Options(c.address));
    // No Ensure comes first: WaitReady starts the attempt itself.
    auto waited = engine.WaitReady(10s, {});
    ASSERT_FALSE(waited) << c.script;
    EXPECT_EQ(waited.error().message, c.detail);
    EXPECT_EQ(engine.Status().status, "stopped");
    EXPECT_EQ(engine.Status().detail, c.detail);
    engine.Ensure();  // the next call tries again
    EXPECT_FALSE(engine.WaitReady(10s, {}));
    // The first WaitReady made one attempt and Ensure the second, which the last WaitReady only
    // waited for.
    EXPECT_EQ(Attempts(), 2) << c.script;
  }
}

TEST_F(OllamaTest, WaitingEndsAtTheLimitOrWhenTheCallerLeaves) {
  // The script outlasts every wait here, so a wait can end only by its limit or its stop token.
  InstallScript("sleep 30");
  Engine engine(Options());
  auto waited = engine.WaitReady(200ms, {});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "ollama no quedó listo");
  std::stop_source leave;
  // The limit of 60 s is far beyond the 5 s allowed below, so returning in time proves that the
  // token ended the wait.
  auto waiting = std::async(std::launch::async, [&] { return engine.WaitReady(60s, leave.get_token()); });
  // Gives the other thread time to be inside WaitReady before the stop is requested.
  std::this_thread::sleep_for(100ms);
  leave.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(engine.Status().status, "installing") << "the attempt itself goes on";
}

TEST_F(OllamaTest, OnlyTheChatPageGetsThrough) {
  // Long enough that the health check at the end still finds the attempt running.
  InstallScript("sleep 5");
  StartServer(Options());
  // The origin must match as a whole: kOrigin + ".evil" would pass a test of the prefix alone. The
  // empty string sends no Origin header.
  for (const std::string& origin :
       {std::string(), std::string("https://otro.example"), kOrigin + ".evil", std::string("http://localhost:3000")}) {
    for (const std::string target : {"/ollama/health", "/ollama", "/ollama/api/tags"}) {
      const RawResponse refused = Page("GET", target, "", origin);
      EXPECT_EQ(refused.status, 403) << origin << " " << target;
      EXPECT_EQ(refused.body, "origen no permitido\n");
      EXPECT_EQ(refused.header("access-control-allow-origin"), "");
    }
  }
  for (const std::string target : {"/ollama", "/ollama/", "/ollama/api/chat", "/ollama/health"}) {
    // Blanks around the origin are tolerated, and the answer carries the origin without them.
    const RawResponse options = Page("OPTIONS", target, "", "  " + kOrigin + " ");
    EXPECT_EQ(options.status, 204) << target;
    EXPECT_EQ(options.body, "");
    EXPECT_EQ(options.header("access-control-allow-origin"), kOrigin);
    EXPECT_EQ(options.header("vary"), "Origin");
    EXPECT_EQ(options.header("access-control-allow-headers"), "Content-Type, Authorization");
    EXPECT_EQ(options.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  }
  EXPECT_EQ(Attempts(), 0) << "refused and OPTIONS requests start nothing";
  // No attempt had run up to here, so it is this health request that starts the one it reports as
  // "installing".
  const RawResponse health = Page("GET", "/ollama/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(health.body, R"({"detail":"","model":")" + kModel + R"(","status":"installing"})");
}

TEST_F(OllamaTest, AnswersStreamThroughAfterLineFeedsWhileWaiting) {
  InstallScript("sleep 0.4\necho ok");
  StartServer(Options(), {.keep_alive_interval = 50ms});
  // Installing: line feeds come while the engine gets ready.
  const RawResponse first = Page("POST", "/ollama", R"({"prompt":"hola","prueba":{"lineas":4,"pausa_ms":30}})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("access-control-allow-origin"), kOrigin);
  auto [feeds, answer] = SplitKeepAlive(first.body);
  // At one feed per 50 ms, a 0.4 s installation has room for about eight; asking for three leaves
  // slack for a slow machine.
  EXPECT_GE(feeds, 3u);
  EXPECT_EQ(answer, Stream(4));

  // A slow first byte: line feeds until Ollama's head, none inside the answer.
  const RawResponse slow =
      Page("POST", "/ollama",
           R"({"messages":[],"prueba":{"lineas":20,"pausa_ms":20,"primer_byte_ms":400,"grande":20000}})");
  std::tie(feeds, answer) = SplitKeepAlive(slow.body);
  EXPECT_GE(feeds, 3u);
  // Only leading feeds were split off, so an equal rest proves that none was put between the
  // lines, despite their pauses, or inside the 20000-byte one.
  EXPECT_EQ(answer, Stream(20, 20000));

  // What Ollama got: the rewritten calls with only a JSON content type of ours.
  const std::vector<Json> log = OllamaLog();
  std::vector<Json> calls;
  for (const Json& entry : log) {
    // Not every log entry need be a request, and at() throws on a missing key, so contains() has
    // to come first.
    if (entry.contains("method") && entry.at("method") == "POST") calls.push_back(entry);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("path"), "/api/generate");
  EXPECT_EQ(calls[0].at("body"),
            R"({"model":")" + kModel +
                R"(","options":{"num_predict":512},"prompt":"hola","prueba":{"lineas":4,"pausa_ms":30}})");
  EXPECT_EQ(calls[0].at("headers").at("content-type"), "application/json");
  // The page's Origin stays at the proxy and is not passed on to Ollama.
  EXPECT_FALSE(calls[0].at("headers").contains("origin"));
  EXPECT_EQ(calls[1].at("path"), "/api/chat");
}

TEST_F(OllamaTest, TheProxyEdgeCases) {
  InstallScript("echo ok");
  // With 10 s between line feeds none comes during these short requests, so bodies can be compared
  // whole without SplitKeepAlive.
  StartServer(Options(), {.keep_alive_interval = 10s});
  // Getting the engine ready first keeps the installation out of the timing of the requests below.
  ASSERT_TRUE(engine_->WaitReady(10s, {}));

  // Ollama's error status reaches the page as the body of a 200.
  const RawResponse error = Page("POST", "/ollama", R"({"prompt":"x","prueba":{"estado":404}})");
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.body, R"({"error":"model \"x\" not found, try pulling it first"})");

  // The query string stays behind; other paths keep their method and body.
  const RawResponse tags = Page("GET", "/ollama/api/tags?nombre=x");
  EXPECT_EQ(tags.body, R"({"models":[]})");
  EXPECT_EQ(OllamaLog().back().at("path"), "/api/tags");
  const RawResponse show = Page("POST", "/ollama/api/show", R"({"model":"m"})");
  EXPECT_EQ(show.body, R"({"method": "POST", "path": "/api/show", "body": "{\"model\":\"m\"}"})");

  // Malformed bodies get 400 with the page's headers; a body past the limit is cut and malformed.
  for (const std::string& body :
       {std::string("[1]"), std::string("{x"), "{\"prompt\":\"" + std::string(kBodyLimit, 'a') + "\"}"}) {
    const RawResponse bad = Page("POST", "/ollama", body);
    EXPECT_EQ(bad.status, 400) << body.substr(0, 20);
    EXPECT_EQ(bad.header("access-control-allow-origin"), kOrigin);
    EXPECT_EQ(bad.header("content-type"), "application/json");
    ASSERT_TRUE(ParseJson(bad.body)) << bad.body;
    EXPECT_TRUE(ParseJson(bad.body)->at("error").is_string());
    EXPECT_TRUE(bad.body.ends_with("}\n"));
  }
}

TEST_F(OllamaTest, InstallationFailuresEndTheStreamWithOneErrorLine) {
  InstallScript("echo 'sistema no soportado: Plan9' >&2\nexit 1");
  StartServer(Options(), {.keep_alive_interval = 10s});
  const RawResponse failed = Page("POST", "/ollama", R"({"prompt":"x"})");
  // The failure travels in the body: the status is 200 although nothing reached Ollama.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, "{\"error\":\"sistema no soportado: Plan9\"}\n");
}

TEST_F(OllamaTest, APageThatLeavesEndsItsRequest) {
  InstallScript("echo ok");
  StartServer(Options(), {.keep_alive_interval = 10s});
  ASSERT_TRUE(engine_->WaitReady(10s, {}));
  {
    RawConnection page(port_);
    // 200 lines at 50 ms take about 10 s, so the stream is still far from its end when the page
    // leaves.
    page.Send(PageRequest("POST", "/ollama", R"({"prompt":"x","prueba":{"lineas":200,"pausa_ms":50}})"));
    // Waiting for the second line makes sure that Ollama's answer is already flowing when the
    // connection closes.
    ASSERT_TRUE(page.ReadUntil("parte 1", 10s));
    page.Close();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool cut = false;
  // The fake notices the cut some time after the close, so its log is read again every 50 ms until
  // an entry with "cortado" turns up or 10 s pass.
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    for (const Json& entry : OllamaLog()) cut = cut || entry.contains("cortado");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << "Ollama's stream went on after the page left";
}

TEST_F(OllamaTest, APageThatLeavesWhileInstallingSendsNothingToOllama) {
  InstallScript("sleep 1\necho ok");
  StartServer(Options(), {.keep_alive_interval = 10s});
  {
    RawConnection page(port_);
    page.Send(PageRequest("POST", "/ollama", R"({"prompt":"x"})"));
    // The end of the response head arrives while the script still sleeps, which shows that the
    // request was accepted and is waiting for the engine.
    ASSERT_TRUE(page.ReadUntil("\r\n\r\n", 10s));
    page.Close();
  }
  ASSERT_TRUE(engine_->WaitReady(10s, {}));
  // Once the engine is ready, a request wrongly kept alive would be forwarded; this pause gives it
  // time to show up in the log.
  std::this_thread::sleep_for(300ms);
  // value() supplies "" for entries without a path, where at() would throw.
  for (const Json& entry : OllamaLog()) EXPECT_NE(entry.value("path", ""), "/api/generate");
}

TEST_F(OllamaTest, APageThatLeavesDoesNotStopTheLineFeedsOfAnother) {
  InstallScript("sleep 0.6\necho ok");
  StartServer(Options(), {.keep_alive_interval = 50ms});
  // This page waits on its own thread, so both requests are open at once when the other one
  // leaves.
  auto staying = std::async(std::launch::async, [this] { return Page("POST", "/ollama", R"({"prompt":"x"})"); });
  {
    RawConnection leaving(port_);
    leaving.Send(PageRequest("POST", "/ollama", R"({"prompt":"x"})"));
    ASSERT_TRUE(leaving.ReadUntil("\r\n\r\n", 10s));
    leaving.Close();
  }
  const RawResponse answer = staying.get();
  const auto [feeds, body] = SplitKeepAlive(answer.body);
  // A 0.6 s installation has room for about twelve feeds at 50 ms. Five are more than would come
  // if they stopped when the other page left early on.
  EXPECT_GE(feeds, 5u);
  // Without a "prueba" object the fake sends three lines.
  EXPECT_EQ(body, Stream(3));
}

TEST_F(OllamaTest, ManyPagesWhileInstallingShareOneAttempt) {
  InstallScript("sleep 0.5\necho ok");
  StartServer(Options(), {.keep_alive_interval = 100ms});
  std::vector<std::future<RawResponse>> pages;
  for (int i = 0; i < 50; ++i) {
    // Each page needs its own thread, since Page blocks until its answer is complete; the
    // half-second script lets them pile up on one attempt.
    pages.push_back(std::async(std::launch::async, [this] { return Page("POST", "/ollama", R"({"prompt":"x"})"); }));
  }
  for (auto& page : pages) {
    const RawResponse answer = page.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(SplitKeepAlive(answer.body).second, Stream(3));
  }
  // Fifty requests and one line in "intentos": the pages shared the attempt, and those arriving
  // after it found the engine ready.
  EXPECT_EQ(Attempts(), 1);
}

}  // namespace
}  // namespace nexadel::ollama
