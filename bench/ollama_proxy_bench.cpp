// The local model proxy against going to Ollama directly: time to the first byte
// of the answer's body and to its end, for a streamed NDJSON answer of about 2 MB
// from a stand-in Ollama on loopback (bench/ollama_stream_fake.py), median of the
// runs. The proxy runs in this process on a real HTTP server with its engine
// ready; both sides are fetched with the same client (libcurl).
//
//   ollama_proxy_bench [runs (50)] [answer bytes (2000000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "http/http_server.h"
#include "httpclient/http_client.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "ollama/engine.h"
#include "ollama/proxy.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Milliseconds counted from just before the request is sent. A zero in `first_byte_ms` means that
// no byte of the answer has been seen yet.
struct Timing {
  double head_ms = 0;
  double first_byte_ms = 0;
  double total_ms = 0;
  std::size_t bytes = 0;
};

// Sends the same prompt to either side, so the only differences are the address and the headers. A
// failed request ends the program, which keeps error replies out of the medians.
Timing Fetch(const std::string& url, const nexadel::httpclient::Fields& headers) {
  nexadel::httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"prompt":"hola","model":"m","options":{"num_predict":512}})";
  Timing timing;
  // Started after the request is built, so only Send is timed.
  const auto start = Clock::now();
  request.on_head = [&] { timing.head_ms = Millis(Clock::now() - start).count(); };
  request.on_body = [&](std::string_view piece) {
    // A piece made only of newlines is not taken for the start of the answer, though its bytes are
    // still counted below. If a lone newline arrives at 1 ms and `{` at 4 ms, the first byte is at
    // 4 ms. The test for zero keeps later pieces from overwriting it.
    if (timing.first_byte_ms == 0 && piece.find_first_not_of('\n') != std::string_view::npos) {
      timing.first_byte_ms = Millis(Clock::now() - start).count();
    }
    timing.bytes += piece.size();
    return true;
  };
  auto response = nexadel::httpclient::Send(request);
  // Read before the status check, so that handling the result adds nothing to the total.
  timing.total_ms = Millis(Clock::now() - start).count();
  if (!response || response->status != 200) {
    std::fprintf(stderr, "fallo: %s\n", response ? response->status_text.c_str() : response.error().message.c_str());
    std::exit(1);
  }
  return timing;
}

// One readiness probe as the engine makes it: GET /api/tags, the body read and dropped.
double ProbeMs(int ollama_port) {
  nexadel::httpclient::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(ollama_port) + "/api/tags";
  request.on_body = [](std::string_view) { return true; };
  const auto start = Clock::now();
  auto response = nexadel::httpclient::Send(request);
  // Only a failed exchange ends the program here; the status is not looked at.
  if (!response) std::exit(1);
  return Millis(Clock::now() - start).count();
}

// Sorts a copy, so the caller's samples keep their order. Needs at least one value; with 50 it
// returns index 25, the upper of the two middle ones.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Tries for up to 500 × 10 ms = 5 s. The file is opened anew on each try, because it may not exist
// yet or may still be empty; only a number above zero is accepted.
int WaitForPort(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "el Ollama de prueba no arrancó\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nexadel;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // Kept as text because it is only passed on to the fake's command line.
  const std::string answer_bytes = argc > 2 ? argv[2] : "2000000";
  const fs::path work = fs::temp_directory_path() / ("ollama-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "library" / "ollama");
  // A stub that just prints `ok`, placed in the library folder that the engine is given below.
  std::ofstream(work / "library" / "ollama" / "install_ollama.sh") << "echo ok\n";

  auto python = platform::FindProgram("python3");
  if (!python) return 1;
  auto fake = platform::StartBackground({.program = *python,
                                         .args = {std::string(NEXADEL_SOURCE_DIR) + "/bench/ollama_stream_fake.py",
                                                  (work / "port").string(), answer_bytes}});
  if (!fake) return 1;
  // The engine's address needs this port, so the fake must be up before the engine is built.
  const int ollama_port = WaitForPort(work / "port");

  ollama::EngineOptions engine_options{.library_directory = work / "library",
                                       .address = "127.0.0.1:" + std::to_string(ollama_port),
                                       .default_model = "m",
                                       .chat_origin = std::string(settings::kChatOrigin)};
  // Declared before the route and the server that use it, so it is destroyed after them.
  ollama::Engine engine(engine_options);
  ollama::OllamaRoute route(engine);
  // Waits up to 10 s for readiness before any request, so the engine's start-up doesn't fall into
  // the first measurements.
  if (!engine.WaitReady(std::chrono::seconds(10), {})) return 1;

  http::ServerOptions options;
  // Port 0 lets the system choose; the real port comes back through `on_listening`.
  options.listen_address = "127.0.0.1:0";
  options.library_directory = work / "library";
  options.sites_directory = work / "sites";
  options.pid_file_path = work / "nexadel.pid";
  options.tunnel_host = std::string(settings::kTunnelHost);
  // This program ends the server itself, with Close.
  options.stop_on_signals = false;
  std::promise<int> listening;
  options.on_listening = [&listening](int port) { listening.set_value(port); };
  mcp::Dispatcher dispatcher({}, {});
  mcp::Protocol protocol(dispatcher, "");
  http::ServerServices services;
  // The handler refers to `protocol`, which therefore has to outlive the server's thread. The
  // benchmark's own requests go to /ollama only.
  services.handle_message = [&protocol](std::string_view message, std::stop_token) { return protocol.Handle(message); };
  http::HttpServer server(options, services);
  // Set before Serve starts, so the first request already finds the route.
  server.SetOllamaRoute(route);
  // The async policy is needed: a deferred task would not run until `wait`, and the line below
  // would block forever on a port nobody announces.
  auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
  const int proxy_port = listening.get_future().get();

  const std::string direct_url = "http://127.0.0.1:" + std::to_string(ollama_port) + "/api/generate";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port) + "/ollama";
  // The same host and origin that the server and the engine were configured with. Requests sent
  // straight to the fake carry neither.
  const httpclient::Fields page = {{"Host", std::string(settings::kTunnelHost)},
                                   {"Origin", std::string(settings::kChatOrigin)}};
  std::vector<double> proxy_head, direct_stream, proxy_stream, direct_first, direct_total, proxy_first, proxy_total, probes;
  std::size_t direct_bytes = 0, proxy_bytes = 0;
  // One unmeasured request to each side, so that first-use costs stay out of the samples.
  Fetch(direct_url, {});
  Fetch(proxy_url, page);
  for (int i = 0; i < runs; ++i) {  // alternated, so that drift hits both sides alike
    const Timing direct = Fetch(direct_url, {});
    const Timing proxied = Fetch(proxy_url, page);
    direct_first.push_back(direct.first_byte_ms);
    direct_total.push_back(direct.total_ms);
    proxy_first.push_back(proxied.first_byte_ms);
    proxy_head.push_back(proxied.head_ms);
    // Leaves out the wait for the first byte, so that the cost of relaying the stream shows by
    // itself: a total of 12 ms with the first byte at 3 ms gives 9 ms.
    direct_stream.push_back(direct.total_ms - direct.first_byte_ms);
    proxy_stream.push_back(proxied.total_ms - proxied.first_byte_ms);
    proxy_total.push_back(proxied.total_ms);
    probes.push_back(ProbeMs(ollama_port));
    // Overwritten on each turn, so the printed sizes are those of the last run.
    direct_bytes = direct.bytes;
    proxy_bytes = proxied.bytes;
  }
  std::printf("respuesta: %zu bytes directa, %zu por el proxy; mediana de %d\n", direct_bytes, proxy_bytes, runs);
  const double df = Median(direct_first), pf = Median(proxy_first), dt = Median(direct_total), pt = Median(proxy_total);
  // Gives the proxy's cost as a difference and as a ratio: medians of 2.0 ms and 3.0 ms print as
  // +1.000 ms and 1.50x.
  std::printf("primer byte: directo %.3f ms, proxy %.3f ms (+%.3f ms, %.2fx)\n", df, pf, pf - df, pf / df);
  std::printf("cabecera del proxy (enviada antes de esperar a Ollama): %.3f ms\n", Median(proxy_head));
  std::printf("una sonda de /api/tags (la que cada petición hace con el motor listo): %.3f ms\n", Median(probes));
  std::printf("total:       directo %.3f ms, proxy %.3f ms (%.3fx)\n", dt, pt, pt / dt);
  const double ds = Median(direct_stream), ps = Median(proxy_stream);
  std::printf("del primer byte al final: directo %.3f ms, proxy %.3f ms (%.3fx)\n", ds, ps, ps / ds);

  // `wait` blocks until Serve returns, so Close has to come first.
  server.Close();
  serving.wait();
  (*fake)->Kill();
  (*fake)->Wait();
  // Last, because the server and the fake were both given paths inside this folder.
  fs::remove_all(work);
  return 0;
}
