// The network side of the HTTP server, on Boost.Asio and Beast's request parser:
// the listener, one session per connection, the writer that frames responses.
// Only this file includes Asio and Beast, to keep their compile cost in one place.
//
// Threads: every connection's work runs on its own strand of the shared
// io_context, which `io_threads` threads run. Handlers that may block run on the
// worker pool and reach the connection through the writer, whose state is guarded
// by its own mutex and whose socket work is posted back to the strand.
#include "http/network.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/paths.h"
#include "http/static_files.h"
#include "http/worker_pool.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace nexadel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// A writer thread waits in Flush while more than this is queued and unsent.
constexpr std::size_t kHighWater = 64 * 1024;
// Write buffers itself up to this much before it flushes on its own.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// How long a closing connection keeps reading what the client still sends, so
// that the reply is not lost to a reset.
constexpr std::chrono::seconds kLinger{2};

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A request the parser refused (as opposed to a connection that failed or ended).
bool IsParseError(const boost::system::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer;
}

// The "Date" header, made once a second per thread.
const std::string& DateNow() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const auto this_second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (this_second != second) {
    second = this_second;
    text = FormatHttpDate(now);
  }
  return text;
}

std::string HexSize(std::size_t size) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  return std::string(digits, end);
}

std::optional<std::uint64_t> DeclaredLength(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string PeerText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// What the writer tells the connection when the response is out.
struct ResponseEnd {
  bool keep_alive = false;
  bool hold_open = false;
};

// The connection side the writer needs.
class Connection {
 public:
  virtual ~Connection() = default;
  // Asks the connection's strand to write what is queued.
  virtual void PostDrain() = 0;
  // Writes what it can of the pieces at once, without waiting; the bytes written
  // (0 when the socket would block, on any failure, or where not supported: the
  // strand's own write then finds the failure).
  virtual std::size_t TrySend(const std::deque<std::string>& pieces) = 0;
};

// The ResponseWriter of one exchange: frames the head and body into the outbox
// that the connection's strand drains.
class Exchange final : public ResponseWriter {
 public:
  explicit Exchange(Connection& connection) : connection_(connection) {}

  // Starts a new exchange (on the strand, before the handler runs).
  void Begin(const Request& request, bool keep_alive, bool on_worker) {
    std::lock_guard lock(mutex_);
    headers_ = Headers();
    status_ = 0;
    head_sent_ = false;
    framing_ = Framing::kNone;
    declared_ = 0;
    sent_ = 0;
    seen_ = 0;
    pending_.clear();
    finished_ = false;
    hold_open_ = false;
    head_request_ = request.method == "HEAD";
    version_ = request.version;
    keep_alive_ = keep_alive;
    on_worker_ = on_worker;
    stop_ = std::stop_source();
  }

  std::stop_token Token() const { return stop_.get_token(); }

  Headers& Header() override { return headers_; }

  void WriteHead(int status) override {
    std::lock_guard lock(mutex_);
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    if (gone_) return false;
    if (status_ == 0) status_ = 200;
    seen_ += bytes.size();
    if (head_request_ || !BodyAllowed(status_)) return true;
    pending_.append(bytes);
    if (pending_.size() < kWriteBuffer) return true;
    return FlushLocked(lock);
  }

  bool Flush() override {
    std::unique_lock lock(mutex_);
    return FlushLocked(lock);
  }

  bool WritePieces(std::string_view bytes, std::size_t piece) override {
    std::unique_lock lock(mutex_);
    if (gone_) return false;
    if (status_ == 0) status_ = 200;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view part = bytes.substr(at, piece);
      seen_ += part.size();
      if (head_request_ || !BodyAllowed(status_)) continue;
      pending_.append(part);
      FrameLocked(false);
    }
    return FlushLocked(lock);
  }

  void HoldOpen() override {
    std::lock_guard lock(mutex_);
    hold_open_ = true;
  }

  std::stop_token Done() const override { return stop_.get_token(); }

  // The handler has returned (on the strand): frames what is left and writes
  // what it can at once; the strand's Drain writes the rest and ends the exchange.
  void Finish() {
    std::lock_guard lock(mutex_);
    if (status_ == 0) status_ = 200;
    FrameLocked(true);
    finished_ = true;
    if (!gone_ && !in_flight_) SendNowLocked();
  }

  // The connection is gone or closed: writers stop, the handler's token fires.
  void MarkGone() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      outbox_.clear();
      queued_ = 0;
    }
    drained_.notify_all();
    stop_.request_stop();
  }

  // Everything queued so far, to go out in one write (strand); empty when nothing
  // is. It still counts as queued until Written.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> taken;
    if (outbox_.empty()) return taken;
    taken.reserve(outbox_.size());
    for (std::string& piece : outbox_) taken.push_back(std::move(piece));
    outbox_.clear();
    in_flight_ = true;
    return taken;
  }

  // The buffer taken last is on the wire (strand).
  void Written(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      if (gone_) return;
      queued_ -= size;
    }
    drained_.notify_all();
  }

  // Set once the handler has finished and everything is written.
  std::optional<ResponseEnd> Ended() {
    std::lock_guard lock(mutex_);
    if (!finished_ || !outbox_.empty() || in_flight_) return std::nullopt;
    return ResponseEnd{keep_alive_ && !gone_, hold_open_};
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  bool FlushLocked(std::unique_lock<std::mutex>& lock) {
    if (gone_) return false;
    if (status_ == 0) status_ = 200;
    FrameLocked(false);
    // A worker whose connection is idle writes itself: handing every small flush
    // to the strand costs a thread wake-up each, which is most of the cost of a
    // stream of small pieces.
    if (on_worker_ && !in_flight_) SendNowLocked();
    if (outbox_.empty()) return true;
    lock.unlock();
    connection_.PostDrain();
    lock.lock();
    if (on_worker_) drained_.wait(lock, [this] { return gone_ || queued_ <= kHighWater; });
    return !gone_;
  }

  void SendNowLocked() {
    if (outbox_.empty()) return;
    std::size_t sent = connection_.TrySend(outbox_);
    queued_ -= sent;
    while (sent > 0) {
      std::string& front = outbox_.front();
      if (sent < front.size()) {
        front.erase(0, sent);
        break;
      }
      sent -= front.size();
      outbox_.pop_front();
    }
  }

  void Push(std::string bytes) {
    if (bytes.empty()) return;
    queued_ += bytes.size();
    outbox_.push_back(std::move(bytes));
  }

  void SendHeadLocked(bool final) {
    const bool body_allowed = !head_request_ && BodyAllowed(status_);
    headers_.Remove("Transfer-Encoding");
    if (auto declared = DeclaredLength(headers_.Get("Content-Length")); declared && BodyAllowed(status_)) {
      framing_ = Framing::kLength;
      declared_ = *declared;
    } else {
      headers_.Remove("Content-Length");
      if (!BodyAllowed(status_)) {
        framing_ = Framing::kNone;
      } else if (final) {
        framing_ = Framing::kLength;
        declared_ = head_request_ ? seen_ : pending_.size();
        if (!head_request_ || seen_ > 0) headers_.Set("Content-Length", std::to_string(declared_));
      } else if (version_ >= 11) {
        framing_ = Framing::kChunked;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        framing_ = Framing::kUntilClose;
        keep_alive_ = false;
      }
    }
    if (!body_allowed && framing_ != Framing::kNone) framing_ = Framing::kNone;
    if (!headers_.Has("Date")) headers_.Set("Date", DateNow());
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (version_ < 11) {
      headers_.Set("Connection", "keep-alive");
    }
    std::string head = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (const auto& [name, value] : headers_.Fields()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    Push(std::move(head));
    head_sent_ = true;
  }

  void FrameLocked(bool final) {
    if (!head_sent_) SendHeadLocked(final);
    std::string body = std::move(pending_);
    pending_.clear();
    switch (framing_) {
      case Framing::kNone:
        break;
      case Framing::kLength: {
        if (body.size() > declared_ - sent_) body.resize(static_cast<std::size_t>(declared_ - sent_));
        sent_ += body.size();
        Push(std::move(body));
        // A body shorter than announced cannot be followed by another response.
        if (final && sent_ < declared_ && !head_request_) keep_alive_ = false;
        break;
      }
      case Framing::kChunked:
        if (!body.empty()) {
          std::string chunk = HexSize(body.size());
          chunk.reserve(chunk.size() + body.size() + 4);
          chunk += "\r\n";
          chunk += body;
          chunk += "\r\n";
          Push(std::move(chunk));
        }
        if (final && !hold_open_) Push("0\r\n\r\n");
        break;
      case Framing::kUntilClose:
        Push(std::move(body));
        break;
    }
  }

  Connection& connection_;
  std::mutex mutex_;
  std::condition_variable drained_;
  Headers headers_;
  int status_ = 0;
  bool head_sent_ = false;
  Framing framing_ = Framing::kNone;
  std::uint64_t declared_ = 0;  // Content-Length of a kLength body
  std::uint64_t sent_ = 0;      // body bytes framed so far
  std::uint64_t seen_ = 0;      // body bytes the handler wrote (HEAD included)
  std::string pending_;         // written, not yet framed
  std::deque<std::string> outbox_;
  std::size_t queued_ = 0;      // bytes in the outbox or being written
  bool in_flight_ = false;
  bool finished_ = false;
  bool hold_open_ = false;
  bool gone_ = false;
  bool head_request_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool on_worker_ = false;
  std::stop_source stop_;
};

class NetworkImpl;

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Strand strand, NetworkImpl& network, std::uint64_t id);
  ~Session() override;

  void Start();
  // Closes the socket at once (from any thread: posted to the strand).
  void CloseFromOutside();
  void PostDrain() override;
  std::size_t TrySend(const std::deque<std::string>& pieces) override;

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void RunHandler();
  void WatchForLeaving();
  void OnWatch(beast::error_code ec, std::size_t bytes);
  void OnHandlerDone();
  void Drain();
  void OnWritten(beast::error_code ec, std::size_t size);
  void AfterResponse(const ResponseEnd& end);
  void AnswerBadRequest(int status, std::string_view message);
  void LingeringClose();
  void DiscardUntilClosed();
  void CloseNow();
  void ArmTimer(asio::steady_timer& timer, SteadyClock::time_point deadline);

  tcp::socket socket_;
  Strand strand_;
  NetworkImpl& network_;
  const std::uint64_t id_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  SteadyClock::time_point request_deadline_{};
  SteadyClock::time_point write_deadline_{};
  Request request_;
  Route route_;
  std::size_t body_limit_ = 0;
  bool keep_alive_ = false;
  Exchange exchange_;
  bool writing_ = false;
  std::atomic<bool> drain_posted_{false};
  bool watching_ = false;        // a read is pending while the handler runs
  bool want_header_ = false;     // read the next request once the watch read ends
  bool handler_running_ = false;
  bool holding_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  std::array<char, 4096> scratch_{};
};

class NetworkImpl final : public Network {
 public:
  NetworkImpl(const NetworkOptions& options, RequestRouter& router)
      : options_(options),
        router_(router),
        accept_strand_(asio::make_strand(io_)),
        acceptor_(io_),
        retry_timer_(io_),
        pool_(options.max_workers) {}

  ~NetworkImpl() override {
    Close();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  Result<void> Open(std::string_view address);

  int Port() const override { return port_; }

  void Run() override {
    asio::post(accept_strand_, [this] { Accept(); });
    const unsigned count = options_.io_threads == 0 ? 1 : options_.io_threads;
    for (unsigned i = 1; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
    io_.run();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    asio::post(accept_strand_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(sessions_mutex_);
      for (auto& [id, weak] : sessions_) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
    }
    for (auto& session : open) session->CloseFromOutside();
  }

  bool Closing() const { return closing_.load(); }
  const Limits& limits() const { return options_.limits; }
  RequestRouter& router() { return router_; }
  WorkerPool& pool() { return pool_; }

  void Forget(std::uint64_t id) {
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(id);
  }

 private:
  // The acceptor and its retry timer are used on accept_strand_ only: an accept
  // started on one I/O thread while another closes the acceptor is a data race.
  void Accept() {
    Strand strand = asio::make_strand(io_);
    acceptor_.async_accept(strand, asio::bind_executor(accept_strand_, [this, strand](beast::error_code ec,
                                                                                       tcp::socket socket) {
      if (ec == asio::error::operation_aborted || closing_) return;
      if (ec) {
        // Out of descriptors or memory for a moment: try again shortly.
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait(asio::bind_executor(accept_strand_, [this](beast::error_code wait_ec) {
          if (!wait_ec && !closing_) Accept();
        }));
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<Session> session;
      {
        std::lock_guard lock(sessions_mutex_);
        const std::uint64_t id = next_id_++;
        session = std::make_shared<Session>(std::move(socket), strand, *this, id);
        sessions_.emplace(id, session);
      }
      session->Start();
      Accept();
    }));
  }

  const NetworkOptions options_;
  RequestRouter& router_;
  std::atomic<bool> closing_{false};
  // Outlive the io_context: sessions whose handlers it destroys leave this registry.
  std::mutex sessions_mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::uint64_t next_id_ = 0;
  asio::io_context io_;
  Strand accept_strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  int port_ = 0;
  std::vector<std::thread> threads_;
  // Declared last: destroyed first, so that no handler runs once the rest is gone.
  WorkerPool pool_;
};

Result<void> NetworkImpl::Open(std::string_view address) {
  auto fail = [&](const beast::error_code& ec) {
    Error error = MakeError(ErrorKind::kUnavailable, "escuchar en " + std::string(address) + ": " + ec.message());
    error.operation = "listen";
    error.system_error = ec.value();
    return std::unexpected(std::move(error));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument, "dirección de escucha inválida: " + std::string(address));
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = DeclaredLength(address.substr(colon + 1));
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || !port || *port > 65535) {
    return Fail(ErrorKind::kInvalidArgument, "dirección de escucha inválida: " + std::string(address));
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(*port));
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
#ifndef _WIN32
  // Lets a restarted instance bind while old connections linger in TIME_WAIT; on
  // Windows the same option would let another process share the port.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor_.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

Session::Session(tcp::socket socket, Strand strand, NetworkImpl& network, std::uint64_t id)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      network_(network),
      id_(id),
      read_timer_(strand_),
      write_timer_(strand_),
      exchange_(*this) {
  beast::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string() : PeerText(remote);
}

Session::~Session() { network_.Forget(id_); }

void Session::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->ReadHeader(); });
}

void Session::CloseFromOutside() {
  asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
}

void Session::PostDrain() {
  // One drain waiting on the strand is enough: it takes everything queued by then.
  if (drain_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->drain_posted_ = false;
    self->Drain();
  });
}

std::size_t Session::TrySend(const std::deque<std::string>& pieces) {
#ifdef _WIN32
  (void)pieces;
  return 0;
#else
  // Called under the exchange's lock while it is not gone; CloseNow marks the
  // exchange gone before it closes the socket, so the descriptor is still ours.
  std::array<iovec, 16> vectors;
  std::size_t count = 0;
  for (const std::string& piece : pieces) {
    if (count == vectors.size()) break;
    vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
#endif
}

void Session::ArmTimer(asio::steady_timer& timer, SteadyClock::time_point deadline) {
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), &timer](beast::error_code ec) {
    // A timer re-armed for later or cancelled is not a timeout.
    if (ec || timer.expiry() > SteadyClock::now()) return;
    self->CloseNow();
  });
}

void Session::CloseNow() {
  if (closed_) return;
  closed_ = true;
  // First, so that no worker writes to the socket from here on (TrySend).
  exchange_.MarkGone();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  read_timer_.cancel();
  write_timer_.cancel();
}

void Session::ReadHeader() {
  if (closed_) return;
  if (network_.Closing()) return CloseNow();
  const auto now = SteadyClock::now();
  request_deadline_ = now + network_.limits().request;
  ArmTimer(read_timer_, now + network_.limits().header);
  if (watching_) {
    // The read that watched for the client leaving is still pending: the next
    // request's bytes arrive through it.
    want_header_ = true;
    return;
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(network_.limits().header_bytes));
  parser_->body_limit(boost::none);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnHeader(ec);
                           }));
}

void Session::AnswerBadRequest(int status, std::string_view message) {
  read_timer_.cancel();
  write_deadline_ = SteadyClock::now() + network_.limits().write;
  Request bare;
  exchange_.Begin(bare, false, false);
  WritePlainError(exchange_, status, message);
  keep_alive_ = false;
  exchange_.Finish();
  Drain();
}

void Session::OnHeader(beast::error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::header_limit) return AnswerBadRequest(431, "431 Request Header Fields Too Large");
  if (IsParseError(ec)) return AnswerBadRequest(400, "400 Bad Request");
  if (ec) return CloseNow();
  const auto& head = parser_->get();
  request_ = Request();
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  request_.version = head.version() >= 11 ? 11 : 10;
  request_.peer = peer_;
  for (const auto& field : head) request_.headers.Add(field.name_string(), field.value());
  keep_alive_ = head.keep_alive();
  auto target = SplitTarget(request_.target);
  std::optional<std::string> path = target ? PercentDecode(target->raw_path) : std::nullopt;
  if (!path || path->find('\0') != std::string::npos) return AnswerBadRequest(400, "400 Bad Request");
  if (!target->authority.empty()) request_.headers.Set("Host", target->authority);
  if (request_.version >= 11 && !request_.headers.Has("Host")) {
    return AnswerBadRequest(400, "400 Bad Request: missing required Host header");
  }
  request_.path = std::move(*path);
  request_.raw_query = std::move(target->raw_query);
  route_ = network_.router().Find(request_);
  body_limit_ = route_.handler ? route_.handler->BodyLimit(request_) : 0;
  if (parser_->is_done()) return RunHandler();
  if (body_limit_ == 0) {
    // The body stays unread, so the connection cannot carry another request.
    keep_alive_ = false;
    return RunHandler();
  }
  if (EqualsIgnoringCase(request_.headers.Get("Expect"), "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ArmTimer(write_timer_, request_deadline_);
    asio::async_write(socket_, asio::buffer(kContinue),
                      asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                        if (write_ec) return self->CloseNow();
                        self->ReadBody();
                      }));
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  if (closed_) return;
  ArmTimer(read_timer_, request_deadline_);
  // Straight into the request's body, in steps no larger than what is announced,
  // so that a small body costs no large buffer on each open connection.
  const std::size_t wanted = body_limit_ + 1 - request_.body.size();
  std::size_t step = std::min(wanted, kBodyChunk);
  if (const auto remaining = parser_->content_length_remaining()) {
    step = std::min<std::uint64_t>(step, std::max<std::uint64_t>(*remaining, 1));
  }
  const std::size_t at = request_.body.size();
  request_.body.resize(at + step);
  auto& body = parser_->get().body();
  body.data = request_.body.data() + at;
  body.size = step;
  bhttp::async_read(socket_, buffer_, *parser_,
                    asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->OnBody(ec);
                    }));
}

void Session::OnBody(beast::error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (IsParseError(ec)) return AnswerBadRequest(400, ec.message());
  if (ec) return CloseNow();
  request_.body.resize(request_.body.size() - parser_->get().body().size);
  if (request_.body.size() > body_limit_) {
    request_.body.resize(body_limit_);
    request_.body_cut = true;
    if (!parser_->is_done()) keep_alive_ = false;
    return RunHandler();
  }
  if (parser_->is_done()) return RunHandler();
  ReadBody();
}

void Session::RunHandler() {
  read_timer_.cancel();
  write_deadline_ = SteadyClock::now() + network_.limits().write;
  Handler* handler = route_.handler;
  const bool on_worker = handler != nullptr && handler->MayBlock(request_);
  exchange_.Begin(request_, keep_alive_ && !network_.Closing(), on_worker);
  request_.stop = exchange_.Token();
  if (handler == nullptr) {
    if (route_.status >= 300 && route_.status < 400) {
      WriteRedirect(exchange_, request_, route_.text, route_.status);
    } else {
      WritePlainError(exchange_, route_.status, route_.text);
    }
    return OnHandlerDone();
  }
  if (!on_worker) {
    handler->Serve(request_, exchange_);
    return OnHandlerDone();
  }
  handler_running_ = true;
  WatchForLeaving();
  network_.pool().Submit([self = shared_from_this(), handler] {
    handler->Serve(self->request_, self->exchange_);
    asio::post(self->strand_, [self] { self->OnHandlerDone(); });
  });
}

void Session::WatchForLeaving() {
  if (watching_ || closed_) return;
  watching_ = true;
  if (!holding_) ArmTimer(read_timer_, request_deadline_);
  socket_.async_read_some(buffer_.prepare(scratch_.size()),
                          asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->OnWatch(ec, n);
                          }));
}

void Session::OnWatch(beast::error_code ec, std::size_t bytes) {
  watching_ = false;
  if (closed_) return;
  if (ec) return CloseNow();
  if (lingering_) return DiscardUntilClosed();
  if (holding_ || !keep_alive_) {
    // A held-open stream, or a connection that carries no further request (its
    // body was left unread), ignores what the client sends: only its leaving counts.
    buffer_.consume(buffer_.size());
    return WatchForLeaving();
  }
  buffer_.commit(bytes);
  if (want_header_) {
    want_header_ = false;
    ReadHeader();
  }
}

void Session::OnHandlerDone() {
  handler_running_ = false;
  if (closed_) return;
  exchange_.Finish();
  Drain();
}

void Session::Drain() {
  if (closed_ || writing_) return;
  if (auto pieces = exchange_.Take(); !pieces.empty()) {
    writing_ = true;
    if (!holding_) ArmTimer(write_timer_, write_deadline_);
    // One gathered write for everything flushed since the last one: a handler
    // that flushes small pieces quickly costs a system call per batch, not per piece.
    auto owned = std::make_shared<std::vector<std::string>>(std::move(pieces));
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(owned->size());
    std::size_t size = 0;
    for (const std::string& piece : *owned) {
      buffers.emplace_back(piece.data(), piece.size());
      size += piece.size();
    }
    asio::async_write(socket_, buffers,
                      asio::bind_executor(strand_, [self = shared_from_this(), owned, size](beast::error_code ec,
                                                                                           std::size_t) {
                        self->OnWritten(ec, size);
                      }));
    return;
  }
  if (handler_running_) return;
  if (auto end = exchange_.Ended()) AfterResponse(*end);
}

void Session::OnWritten(beast::error_code ec, std::size_t size) {
  writing_ = false;
  exchange_.Written(size);
  if (closed_) return;
  if (ec) return CloseNow();
  write_timer_.cancel();
  Drain();
}

void Session::AfterResponse(const ResponseEnd& end) {
  if (end.hold_open) {
    // A silent stream: no time limits; it ends when the client leaves or the server closes.
    holding_ = true;
    read_timer_.cancel();
    write_timer_.cancel();
    return WatchForLeaving();
  }
  if (end.keep_alive && keep_alive_ && !network_.Closing()) return ReadHeader();
  LingeringClose();
}

void Session::LingeringClose() {
  lingering_ = true;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  ArmTimer(read_timer_, SteadyClock::now() + kLinger);
  if (!watching_) DiscardUntilClosed();
}

void Session::DiscardUntilClosed() {
  socket_.async_read_some(asio::buffer(scratch_),
                          asio::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec || self->closed_) return self->CloseNow();
                            self->DiscardUntilClosed();
                          }));
}

}  // namespace

Result<std::unique_ptr<Network>> Network::Listen(std::string_view address, const NetworkOptions& options,
                                                 RequestRouter& router) {
  auto network = std::make_unique<NetworkImpl>(options, router);
  if (auto opened = network->Open(address); !opened) return std::unexpected(opened.error());
  return network;
}

}  // namespace nexadel::http
