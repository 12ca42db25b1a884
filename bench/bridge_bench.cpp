// The bridge under load: ping rpcs through `nexadel puente` (a cloud service on
// loopback -> the program -> back) with 16 in flight and then one at a time,
// against the same number of pings sent one after another over stdio; then
// 1,000 concurrent tools/calls of a trivial script checked for lost, duplicated
// and misrouted replies.
//
//   bridge_bench <nexadel> [pings] [calls]
//
// The cloud service runs in this process on one thread (Beast on 127.0.0.1), so
// the figures measure the program and not an interpreter on the load side.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "stdio_child.h"

namespace {
using namespace bench;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

const char kScript[] = "import json, sys\nargs = json.load(sys.stdin)\nprint(json.dumps({'ok': True, 'eco': args}))\n";
const char kManifest[] =
    R"({"name":"eco","description":"Devuelve sus argumentos.","language":"python","entry":"eco.py",)"
    R"("parameters":{"type":"object","properties":{"n":{"type":"integer","description":"Numero"}},"required":[]}})";
const char kAccessToken[] = "a.e30.b";
constexpr int kInFlight = 16;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

double Quantile(const std::vector<double>& values, double p) { return values.empty() ? 0 : Percentile(values, p); }

double Milliseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }
double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

pid_t SpawnQuiet(const std::vector<std::string>& argv_in, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (const int null_fd = open("/dev/null", O_WRONLY); null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// User plus system CPU seconds a process has used so far (/proc/<pid>/stat).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Pings {
  int in_flight = 0;
  int answered = 0;
  int wrong = 0;
  double seconds = 0;
  std::vector<double> rtts_ms;
};

struct Calls {
  int sent = 0;
  int lost = 0;
  int duplicated = 0;
  int misrouted = 0;
  double seconds = 0;
};

struct LoadResult {
  std::string problem;  // empty when the whole load ran
  std::optional<Pings> loaded, unloaded;
  std::optional<Calls> calls;
  double load_cpu_seconds = 0;  // this process's CPU during the bridge phases
};

// The cloud service: accepts the bridge's connection, checks its handshake
// (target, bearer token and the version and platform headers), welcomes it, then
// drives the phases on one connection.
class CloudService {
 public:
  using Ws = websocket::stream<beast::tcp_stream>;

  CloudService(int pings, int calls) : pings_(pings), calls_(calls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  LoadResult Run() {
    asio::co_spawn(io_, Serve(), [this](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        result_.problem = error.what();
      }
    });
    io_.run();
    return result_;
  }

 private:
  asio::awaitable<void> Serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    const double cpu_before = OwnCpuSeconds();
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    if (auto problem = HandshakeProblem(request); !problem.empty()) {
      result_.problem = problem;
      co_return;
    }
    Ws ws(std::move(socket));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = std::chrono::seconds(300);  // a reply that never comes counts as lost
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(64 * 1024 * 1024);
    ws.text(true);
    co_await ws.async_accept(request, asio::use_awaitable);
    co_await ws.async_write(asio::buffer(std::string(R"({"tipo":"bienvenida","equipo":"bench"})")),
                            asio::use_awaitable);
    // The program sends nothing before its first reply, so no byte of it waits in
    // the WebSocket stream's buffer.
    beast::tcp_stream& stream = ws.next_layer();
    result_.loaded = co_await PingPhase(stream, kInFlight);
    result_.unloaded = co_await PingPhase(stream, 1);
    result_.calls = co_await CallPhase(stream);
    result_.load_cpu_seconds = OwnCpuSeconds() - cpu_before;
    co_await CloseConnection(stream);
  }

  static std::string HandshakeProblem(const http::request<http::string_body>& request) {
    if (!websocket::is_upgrade(request)) return "el puente no pidió WebSocket";
    if (!request.target().starts_with("/puente?equipo=")) return "destino inesperado: " + std::string(request.target());
    if (request[http::field::authorization] != std::string("Bearer ") + kAccessToken) return "falta el token";
    if (request["X-Torvanel-Version"].empty() || request["X-Torvanel-SO"].empty()) return "faltan cabeceras";
    return "";
  }

  // The connection's frames, read and written without Beast once it is open: a
  // burst of replies is taken from one read and the pings they free leave in one
  // write, so the load side costs little beside the program.
  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  // The next whole message at the front of `in_` (the program's frames are masked),
  // answering pings on the way; false when more bytes are needed.
  bool TakeFrame(Frame& frame) {
    for (;;) {
      if (in_.size() < 2) return false;
      const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in_[at]); };
      const bool fin = (byte(0) & 0x80) != 0;
      const int opcode = byte(0) & 0x0f;
      std::uint64_t length = byte(1) & 0x7f;
      std::size_t at = 2;
      const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (in_.size() < at + extra) return false;
      if (extra > 0) {
        length = 0;
        for (int i = 0; i < extra; ++i) length = (length << 8) | byte(at++);
      }
      const bool masked = (byte(1) & 0x80) != 0;
      const std::size_t mask_at = at;
      if (masked) at += 4;
      if (in_.size() < at + length) return false;
      std::string payload = in_.substr(at, length);
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in_[mask_at + i % 4]);
      }
      in_.erase(0, at + length);
      if (opcode == 0x9) {
        AppendFrame(0xA, payload);  // the program's keep-alive ping
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode != 0) partial_ = Frame{opcode, {}};
      partial_.payload += payload;
      if (!fin) continue;
      frame = std::move(partial_);
      partial_ = {};
      return true;
    }
  }

  // A frame from the server: never masked.
  void AppendFrame(int opcode, std::string_view payload) {
    out_ += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      out_ += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      out_ += static_cast<char>(126);
      out_ += static_cast<char>(payload.size() >> 8);
      out_ += static_cast<char>(payload.size() & 0xff);
    } else {
      out_ += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) out_ += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    out_ += payload;
  }

  // Whatever AppendFrame gathered, in one write; left for the next flush while
  // another write is under way (the calls, or a pong).
  asio::awaitable<void> Flush(beast::tcp_stream& stream) {
    if (out_.empty() || writing_) co_return;
    std::string sending;
    sending.swap(out_);
    writing_ = true;
    stream.expires_after(std::chrono::seconds(300));
    co_await asio::async_write(stream, asio::buffer(sending), asio::use_awaitable);
    writing_ = false;
  }

  // Appends what the program has sent to `in_`, waiting at most `limit` for it.
  asio::awaitable<boost::system::error_code> ReadMore(beast::tcp_stream& stream, std::chrono::seconds limit) {
    char bytes[65536];
    stream.expires_after(limit);
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    in_.append(bytes, got);
    co_return ec;
  }

  // The next message; a close or the idle limit (a reply that never comes) ends
  // the phase with an error.
  asio::awaitable<Frame> NextFrame(beast::tcp_stream& stream) {
    Frame frame;
    while (!TakeFrame(frame)) {
      co_await Flush(stream);  // pongs
      if (const auto ec = co_await ReadMore(stream, std::chrono::seconds(300))) throw boost::system::system_error(ec);
    }
    if (frame.opcode == 0x8) throw std::runtime_error("el programa cerró la conexión");
    co_return frame;
  }

  // `pings_` pings with `in_flight` of them outstanding: each reply sends the next.
  asio::awaitable<Pings> PingPhase(beast::tcp_stream& stream, int in_flight) {
    Pings figures;
    figures.in_flight = in_flight;
    std::vector<std::optional<Clock::time_point>> sent_at(static_cast<std::size_t>(pings_));
    int sent = 0;
    auto send_next = [&] {
      const std::string id = std::to_string(sent);
      sent_at[static_cast<std::size_t>(sent++)] = Clock::now();
      AppendFrame(0x1, R"({"tipo":"rpc","id":")" + id + R"(","mensaje":{"jsonrpc":"2.0","id":)" + id +
                           R"(,"method":"ping"}})");
    };
    const auto begin = Clock::now();
    while (sent < std::min(in_flight, pings_)) send_next();
    co_await Flush(stream);
    for (int received = 0; received < pings_; ++received) {
      const Frame frame = co_await NextFrame(stream);
      const auto now = Clock::now();
      const int index = AnsweredPing(frame.payload, pings_);
      if (index < 0 || !sent_at[static_cast<std::size_t>(index)]) {
        ++figures.wrong;
      } else {
        figures.rtts_ms.push_back(Milliseconds(now - *sent_at[static_cast<std::size_t>(index)]));
        sent_at[static_cast<std::size_t>(index)].reset();
      }
      // The pings freed by the replies of one read leave together, before the next read.
      if (sent < pings_) send_next();
    }
    co_await Flush(stream);
    figures.answered = static_cast<int>(figures.rtts_ms.size());
    figures.seconds = Seconds(Clock::now() - begin);
    co_return figures;
  }

  // The index of the ping an "rpc_resp" answers with a result under the same id
  // in the envelope and in the reply; -1 for anything else.
  static int AnsweredPing(const std::string& text, int pings) {
    const Json envelope = Json::parse(text, nullptr, false);
    if (!envelope.is_object() || envelope.value("tipo", "") != "rpc_resp" || !envelope.contains("id") ||
        !envelope["id"].is_string()) {
      return -1;
    }
    const Json& reply = envelope.value("mensaje", Json::object());
    if (!reply.is_object() || !reply.contains("result") || !reply.contains("id") || !reply["id"].is_number_integer()) {
      return -1;
    }
    const int index = reply["id"].get<int>();
    if (index < 0 || index >= pings || envelope["id"].get<std::string>() != std::to_string(index)) return -1;
    return index;
  }

  // Every call at once, in one write, while the replies are read.
  asio::awaitable<Calls> CallPhase(beast::tcp_stream& stream) {
    Calls figures;
    const auto begin = Clock::now();
    for (int i = 0; i < calls_; ++i) {
      const Json message = {{"jsonrpc", "2.0"},
                            {"id", 100000 + i},
                            {"method", "tools/call"},
                            {"params", {{"name", "execute"}, {"arguments", {{"script", "eco"}, {"arguments", {{"n", i}}}}}}}};
      AppendFrame(0x1, Json{{"tipo", "rpc"}, {"id", "c" + std::to_string(i)}, {"mensaje", message}}.dump());
    }
    figures.sent = calls_;
    // The program stops reading while its request slots are full, so the calls
    // leave while the replies are read.
    auto calls = std::make_shared<std::string>();
    calls->swap(out_);
    writing_ = true;
    asio::co_spawn(
        stream.get_executor(),
        [this, &stream, calls]() -> asio::awaitable<void> {
          co_await asio::async_write(stream.socket(), asio::buffer(*calls), asio::use_awaitable);
          writing_ = false;
          co_await Flush(stream);
        },
        asio::detached);
    std::vector<bool> seen(static_cast<std::size_t>(calls_));
    int distinct = 0;
    while (distinct < calls_) {
      Frame frame;
      try {
        frame = co_await NextFrame(stream);
      } catch (const std::exception&) {
        break;  // the idle limit: whatever has not come is lost
      }
      const Json envelope = Json::parse(frame.payload, nullptr, false);
      const std::string key = envelope.is_object() ? envelope.value("id", "") : "";
      const int index = key.size() > 1 && key[0] == 'c' ? std::atoi(key.c_str() + 1) : -1;
      if (index < 0 || index >= calls_) {
        ++figures.misrouted;
        continue;
      }
      if (seen[static_cast<std::size_t>(index)]) {
        ++figures.duplicated;
        continue;
      }
      seen[static_cast<std::size_t>(index)] = true;
      ++distinct;
      if (!CallAnswered(envelope.value("mensaje", Json::object()), index)) ++figures.misrouted;
    }
    figures.lost = calls_ - distinct;
    figures.seconds = Seconds(Clock::now() - begin);
    co_return figures;
  }

  // Sends a close (1000) and waits for the program's.
  asio::awaitable<void> CloseConnection(beast::tcp_stream& stream) {
    AppendFrame(0x8, std::string("\x03\xe8", 2));
    co_await Flush(stream);
    Frame frame;
    for (;;) {
      while (TakeFrame(frame)) {
        if (frame.opcode == 0x8) co_return;
      }
      if (co_await ReadMore(stream, std::chrono::seconds(10))) co_return;
    }
  }

  // The reply carries the call's id and the script's echo of the call's number.
  static bool CallAnswered(const Json& reply, int index) {
    if (!reply.is_object() || reply.value("id", -1) != 100000 + index) return false;
    const Json& content = reply.value("result", Json::object()).value("content", Json::array());
    if (!content.is_array() || content.empty() || !content[0].contains("text") || !content[0]["text"].is_string()) {
      return false;
    }
    const Json output = Json::parse(content[0]["text"].get<std::string>(), nullptr, false);
    if (!output.is_object()) return false;
    const Json echoed = output.value("result", Json::object()).value("eco", Json::object()).value("n", Json());
    return echoed.is_number_integer() && echoed.get<int>() == index;
  }

  const int pings_;
  const int calls_;
  std::string in_;   // bytes read and not yet taken as frames
  std::string out_;  // frames gathered for the next write
  Frame partial_;    // a message whose last frame has not come
  bool writing_ = false;  // a write is under way
  asio::io_context io_;
  tcp::acceptor acceptor_;
  LoadResult result_;
};

// The floor under both transports: the median of one-byte round trips between
// this process and a child, over a pair of pipes (as stdio) and over TCP on
// 127.0.0.1 without Nagle's delay (as the bridge), in microseconds.
struct Floor {
  double pipe_us = 0;
  double tcp_us = 0;
};

double MedianRoundTrip(int write_fd, int read_fd, int rounds) {
  std::vector<double> rtts;
  rtts.reserve(static_cast<std::size_t>(rounds));
  char byte = 'x';
  for (int i = 0; i < rounds; ++i) {
    const auto sent = Clock::now();
    if (write(write_fd, &byte, 1) != 1 || read(read_fd, &byte, 1) != 1) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  return Quantile(rtts, 0.5);
}

// The child side: echoes every byte until the other end closes.
void EchoBytes(int read_fd, int write_fd) {
  char byte;
  while (read(read_fd, &byte, 1) == 1 && write(write_fd, &byte, 1) == 1) {
  }
  _exit(0);
}

Floor MeasureFloor(int rounds) {
  Floor floor;
  int to_child[2], from_child[2];
  if (pipe(to_child) == 0 && pipe(from_child) == 0) {
    const pid_t child = fork();
    if (child == 0) {
      close(to_child[1]);  // so that the parent's close ends the echo
      close(from_child[0]);
      EchoBytes(to_child[0], from_child[1]);
    }
    if (child > 0) floor.pipe_us = MedianRoundTrip(to_child[1], from_child[0], rounds);
    for (const int fd : {to_child[1], to_child[0], from_child[0], from_child[1]}) close(fd);
    if (child > 0) waitpid(child, nullptr, 0);
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const pid_t child = fork();
  if (child < 0) return floor;
  if (child == 0) {
    asio::io_context child_io;
    tcp::socket socket(child_io);
    socket.connect({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
    socket.set_option(tcp::no_delay(true));
    EchoBytes(socket.native_handle(), socket.native_handle());
  }
  tcp::socket socket = acceptor.accept();
  socket.set_option(tcp::no_delay(true));
  floor.tcp_us = MedianRoundTrip(socket.native_handle(), socket.native_handle(), rounds);
  socket.close();
  waitpid(child, nullptr, 0);
  return floor;
}

void PrintPings(const char* label, const Pings& pings) {
  std::printf("%s %d pings in %.3f s = %.0f/s; RTT median %.3f ms, p99 %.3f ms; wrong %d\n", label, pings.answered,
              pings.seconds, pings.answered / pings.seconds, Quantile(pings.rtts_ms, 0.5),
              Quantile(pings.rtts_ms, 0.99), pings.wrong);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: bridge_bench <nexadel> [pings] [calls]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string program = argv[1];
  const int pings = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 1000;
  const fs::path work = fs::temp_directory_path() / ("nexadel-bridge-bench-" + std::to_string(getpid()));
  const fs::path data = work / "datos";
  const fs::path library = work / "library";
  WriteFile(library / "bench" / "eco" / "manifest.json", kManifest);
  WriteFile(library / "bench" / "eco" / "eco.py", kScript);
  // A session whose token stays valid for the whole run.
  WriteFile(data / "cuenta.json", std::string(R"({"access_token":")") + kAccessToken +
                                      R"(","refresh_token":"r","expira":4102444800,"servidor":"http://127.0.0.1:1","desde":"2026-01-01T00:00:00Z"})");

  // Over stdio, one after another.
  Child stdio = Spawn(program, data, {"stdio"}, {{"NEXADEL_LIBRARY", library.string()}});
  std::vector<double> stdio_rtts;
  stdio_rtts.reserve(static_cast<std::size_t>(pings));
  const auto stdio_begin = Clock::now();
  for (int i = 0; i < pings; ++i) {
    const auto sent = Clock::now();
    Send(stdio, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    ReadLine(stdio);
    stdio_rtts.push_back(Milliseconds(Clock::now() - sent));
  }
  const double stdio_seconds = Seconds(Clock::now() - stdio_begin);
  close(stdio.in);
  waitpid(stdio.pid, nullptr, 0);

  // Through the bridge.
  CloudService cloud(pings, calls);
  const pid_t bridge = SpawnQuiet({program, "puente"}, {{"NEXADEL_DATA_DIR", data.string()},
                                                        {"NEXADEL_LIBRARY", library.string()},
                                                        {"NEXADEL_CBM_BINARY", "/nonexistent/codebase-memory-mcp"},
                                                        {"TORVANEL_MCP_URL", "http://127.0.0.1:" + std::to_string(cloud.Port())},
                                                        {"TORVANEL_AUTH_URL", "http://127.0.0.1:1"},
                                                        {"TORVANEL_EQUIPO", "bench"}});
  const LoadResult result = cloud.Run();
  const double bridge_cpu = ProcessCpuSeconds(bridge);
  kill(bridge, SIGINT);
  waitpid(bridge, nullptr, 0);
  fs::remove_all(work);
  if (!result.problem.empty() || !result.loaded || !result.unloaded || !result.calls) {
    std::fprintf(stderr, "la carga no terminó: %s\n", result.problem.c_str());
    return 1;
  }

  const double stdio_rate = pings / stdio_seconds;
  const double stdio_median = Percentile(stdio_rtts, 0.5);
  const Pings& loaded = *result.loaded;
  const Pings& unloaded = *result.unloaded;
  std::printf("stdio, one after another:  %d pings in %.3f s = %.0f/s; RTT median %.3f ms, p99 %.3f ms\n", pings,
              stdio_seconds, stdio_rate, stdio_median, Percentile(stdio_rtts, 0.99));
  PrintPings("bridge, 16 in flight:     ", loaded);
  PrintPings("bridge, 1 in flight:      ", unloaded);
  std::printf("throughput bridge (16 in flight)/stdio: %.2fx\n", loaded.answered / loaded.seconds / stdio_rate);
  std::printf("median RTT bridge/stdio: %.2fx with 16 in flight (queueing included), %.2fx with 1 in flight\n",
              Quantile(loaded.rtts_ms, 0.5) / stdio_median, Quantile(unloaded.rtts_ms, 0.5) / stdio_median);
  const Calls& calls_figures = *result.calls;
  std::printf("%d concurrent tools/calls in %.3f s: lost %d, duplicated %d, misrouted %d\n", calls_figures.sent,
              calls_figures.seconds, calls_figures.lost, calls_figures.duplicated, calls_figures.misrouted);
  std::printf("CPU during the bridge phases: program %.2f s, load side %.2f s\n", bridge_cpu, result.load_cpu_seconds);
  const Floor floor = MeasureFloor(pings);
  std::printf("floor, a one-byte round trip between two processes: pipes %.1f us, TCP on 127.0.0.1 %.1f us (%.2fx)\n",
              floor.pipe_us, floor.tcp_us, floor.tcp_us / floor.pipe_us);
  return 0;
}
