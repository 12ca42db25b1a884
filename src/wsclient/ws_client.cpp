// The WebSocket client on Boost.Beast: the program's only translation unit with a
// Beast stream (it is expensive to compile), one template for plain and TLS.
//
// Each connection runs its own I/O thread; every operation on the stream happens
// there (an implicit strand). Callers post an operation and wait for its
// completion on the Clock, so time limits follow the clock the caller gave.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/mutex.h"
#include "wsclient/ws_client.h"

namespace nexadel::wsclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One operation's end, told by the I/O thread to the task that waits for it.
class Completion {
 public:
  void Finish(error_code result) {
    {
      MutexLock lock(mutex_);
      ec_ = result;
      done_ = true;
      if (wake_ != nullptr) wake_->request_stop();
    }
    changed_.notify_all();
  }

  bool Done() {
    MutexLock lock(mutex_);
    return done_;
  }

  // The operation's result, once Done.
  error_code Result() {
    MutexLock lock(mutex_);
    return ec_;
  }

  // Waits until the operation completes or `stop` fires; true when it completed.
  bool Wait(std::stop_token stop) {
    MutexLock lock(mutex_);
    return changed_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return done_; });
  }

  // Wait with a deadline on the steady clock as well.
  bool WaitUntil(Clock::TimePoint deadline, std::stop_token stop) {
    MutexLock lock(mutex_);
    return changed_.wait_until(mutex_, stop, deadline, [&]() REQUIRES(mutex_) { return done_; });
  }

  // `wake` is stopped when the operation completes (at once when it already has);
  // null: no longer.
  void WakeOnDone(std::stop_source* wake) {
    MutexLock lock(mutex_);
    wake_ = wake;
    if (wake_ != nullptr && done_) wake_->request_stop();
  }

 private:
  Mutex mutex_;
  std::condition_variable_any changed_;
  error_code ec_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
  std::stop_source* wake_ GUARDED_BY(mutex_) = nullptr;
};

enum class Waited { kDone, kTimedOut, kStopped };

// Waits on the clock until the operation completes, the deadline passes or `stop`
// fires, whichever comes first. On the real clock the completion's own condition
// wakes the task: one wake-up per operation, which is what a busy connection pays
// for most.
Waited WaitFor(Clock& clock, Completion& completion, Clock::TimePoint deadline, std::stop_token stop) {
  if (&clock == &RealClock()) {
    if (completion.WaitUntil(deadline, stop)) return Waited::kDone;
  } else {
    std::stop_source wake;
    completion.WakeOnDone(&wake);
    std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
    clock.SleepUntil(deadline, wake.get_token());
    completion.WakeOnDone(nullptr);
    if (completion.Done()) return Waited::kDone;
  }
  if (stop.stop_requested()) return Waited::kStopped;
  return Waited::kTimedOut;
}

// Waits without a time limit until the operation completes or `stop` fires.
Waited WaitForever(Completion& completion, std::stop_token stop) {
  return completion.Wait(std::move(stop)) ? Waited::kDone : Waited::kStopped;
}

// Waits until the operation completes; used after the stream has been closed, when
// every pending operation ends at once.
void WaitDone(Completion& completion) { completion.Wait({}); }

Error StreamError(std::string_view what, const error_code& ec) {
  const ErrorKind kind = ec == asio::error::operation_aborted ? ErrorKind::kCancelled : ErrorKind::kUnavailable;
  return MakeError(kind, std::string(what) + ": " + ec.message());
}

// Opens the socket so that child processes do not inherit it. Asio opens POSIX
// sockets without close-on-exec; Windows sockets are opened non-inheritable by Asio.
error_code OpenPrivateSocket(tcp::socket& socket, const tcp& protocol) {
  error_code ec;
#ifdef _WIN32
  socket.open(protocol, ec);
#else
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#endif
  return ec;
}

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <bool kTls>
struct StreamOf;
template <>
struct StreamOf<false> {
  using type = websocket::stream<beast::tcp_stream>;
};
template <>
struct StreamOf<true> {
  using type = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
};

template <bool kTls>
class Session final : public Connection {
 public:
  using Ws = typename StreamOf<kTls>::type;

  Session(const OpenOptions& options, Address address)
      : clock_(options.clock != nullptr ? *options.clock : RealClock()),
        options_(options),
        address_(std::move(address)),
        tls_context_(ssl::context::tls_client),
        ws_(makeStream()),
        resolver_(io_),
        work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Session() override {
    Drop();
    // Nobody waits on this connection any more. The stream's own timers (the
    // handshake limit survives a refused handshake) would otherwise hold the I/O
    // thread until they fire.
    asio::post(io_, [this] { io_.stop(); });
    work_.reset();
    thread_.join();
  }

  std::expected<void, OpenFailure> Start() {
    if constexpr (kTls) {
      if (auto prepared = prepareTls(); !prepared) return std::unexpected(OpenFailure{prepared.error()});
    }
    auto completion = std::make_shared<Completion>();
    asio::post(io_, [this, completion] { resolve(completion); });
    const Waited waited = WaitFor(clock_, *completion, clock_.Now() + options_.handshake_timeout, options_.stop);
    if (waited != Waited::kDone) {
      Drop();
      WaitDone(*completion);
      if (waited == Waited::kStopped) {
        return std::unexpected(OpenFailure{MakeError(ErrorKind::kCancelled, "conectar " + options_.url + ": cancelado")});
      }
      return std::unexpected(
          OpenFailure{MakeError(ErrorKind::kTimeout, "conectar " + options_.url + ": tiempo de espera agotado")});
    }
    if (completion->Result() == websocket::error::upgrade_declined) {
      const int status = static_cast<int>(handshake_response_.result_int());
      return std::unexpected(OpenFailure{
          MakeError(ErrorKind::kUnavailable, "conectar " + options_.url + ": el servidor respondió HTTP " +
                                                 std::to_string(status)),
          status});
    }
    if (const error_code ec = completion->Result()) {
      return std::unexpected(OpenFailure{StreamError("conectar " + options_.url, ec)});
    }
    return {};
  }

  Result<std::string> Read(std::stop_token stop, const Answerer& answer) override {
    auto completion = std::make_shared<Completion>();
    auto buffer = std::make_shared<beast::flat_buffer>();
    // `answer` outlives the reading: this returns only once the completion has fired.
    asio::post(io_, [this, completion, buffer, &answer] { readNext(completion, buffer, answer); });
    if (WaitForever(*completion, stop) == Waited::kStopped) {
      Drop();
      WaitDone(*completion);
    }
    if (const error_code ec = completion->Result()) return std::unexpected(StreamError("leer", ec));
    return beast::buffers_to_string(buffer->data());
  }

  Result<void> Write(std::string_view text, Clock::Duration limit, std::stop_token stop) override {
    auto completion = std::make_shared<Completion>();
    auto message = std::make_shared<std::string>(text);
    asio::post(io_, [this, completion, message] { queue({message, completion}); });
    switch (WaitFor(clock_, *completion, clock_.Now() + limit, stop)) {
      case Waited::kDone:
        if (const error_code ec = completion->Result()) return std::unexpected(StreamError("escribir", ec));
        return {};
      case Waited::kStopped:
        return Fail(ErrorKind::kCancelled, "escribir: cancelado");
      case Waited::kTimedOut:
        break;
    }
    Drop();
    return Fail(ErrorKind::kTimeout, "escribir: tiempo de espera agotado");
  }

  Result<void> Ping(Clock::Duration limit, std::stop_token stop) override {
    auto completion = std::make_shared<Completion>();
    asio::post(io_, [this, completion] {
      if (pong_waiter_) pong_waiter_->Finish(asio::error::operation_aborted);
      pong_waiter_ = completion;
      if (pinging_) return;  // the earlier ping is still leaving; its pong serves this one
      pinging_ = true;
      ws_.async_ping({}, [this](error_code ec) {
        pinging_ = false;
        if (ec && pong_waiter_) {
          pong_waiter_->Finish(ec);
          pong_waiter_.reset();
        }
      });
    });
    const Waited waited = WaitFor(clock_, *completion, clock_.Now() + limit, stop);
    if (waited != Waited::kDone) {
      asio::post(io_, [this, completion] {
        if (pong_waiter_ == completion) pong_waiter_.reset();
      });
      if (waited == Waited::kStopped) return Fail(ErrorKind::kCancelled, "ping: cancelado");
      return Fail(ErrorKind::kTimeout, "ping: sin pong a tiempo");
    }
    if (const error_code ec = completion->Result()) return std::unexpected(StreamError("ping", ec));
    return {};
  }

  void Close(int code, std::string_view reason) override {
    asio::post(io_, [this, code, reason = std::string(reason)] {
      if (closing_ || dropped_) return;
      closing_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [](error_code) {});
    });
  }

  void Drop() override {
    asio::post(io_, [this] {
      if (dropped_) return;
      dropped_ = true;
      resolver_.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    });
  }

  int CloseCode() const override { return close_code_; }

 private:
  struct Outgoing {
    std::shared_ptr<std::string> message;
    std::shared_ptr<Completion> completion;  // null for a reply nobody waits for
  };

  // Beyond this many queued writes, messages go to Read, whose caller waits for
  // its writes: a peer that stops taking replies then holds up the reading.
  static constexpr std::size_t kMaxQueuedAnswers = 16;

  Ws makeStream() {
    if constexpr (kTls) {
      return Ws(io_, tls_context_);
    } else {
      return Ws(io_);
    }
  }

  Result<void> prepareTls() {
    error_code ec;
    tls_context_.set_default_verify_paths(ec);
    if (ec) return Fail(ErrorKind::kInternal, "no se pudieron cargar los certificados del sistema: " + ec.message());
    if (!options_.extra_ca_file.empty()) {
      tls_context_.load_verify_file(options_.extra_ca_file.string(), ec);
      if (ec) return Fail(ErrorKind::kInternal, "no se pudo cargar " + options_.extra_ca_file.string() + ": " + ec.message());
    }
    auto& tls = ws_.next_layer();
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(address_.host));
    if (!IsIpAddress(address_.host) && !SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str())) {
      return Fail(ErrorKind::kInternal, "no se pudo preparar TLS para " + address_.host);
    }
    return {};
  }

  void resolve(const std::shared_ptr<Completion>& completion) {
    if (dropped_) return completion->Finish(asio::error::operation_aborted);
    resolver_.async_resolve(address_.host, address_.port,
                            [this, completion](error_code ec, tcp::resolver::results_type results) {
                              if (ec || dropped_) return completion->Finish(ec ? ec : asio::error::operation_aborted);
                              connect(completion, results);
                            });
  }

  // Tries the addresses in turn, each on a socket that child processes do not
  // inherit (a script started meanwhile would otherwise keep the connection open
  // after it has been dropped).
  void connect(const std::shared_ptr<Completion>& completion, const tcp::resolver::results_type& results,
               std::size_t index = 0, error_code last = asio::error::host_not_found) {
    if (dropped_) return completion->Finish(asio::error::operation_aborted);
    if (index >= results.size()) return completion->Finish(last);
    const tcp::endpoint endpoint = std::next(results.begin(), static_cast<std::ptrdiff_t>(index))->endpoint();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    socket.close(ec);
    if (auto opened = OpenPrivateSocket(socket, endpoint.protocol()); opened) {
      return connect(completion, results, index + 1, opened);
    }
    socket.async_connect(endpoint, [this, completion, results, index](error_code connect_ec) {
      if (connect_ec && !dropped_) return connect(completion, results, index + 1, connect_ec);
      connected(completion, connect_ec);
    });
  }

  void connected(const std::shared_ptr<Completion>& completion, error_code ec) {
    {
      if (ec || dropped_) return completion->Finish(ec ? ec : asio::error::operation_aborted);
      if constexpr (kTls) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this, completion](error_code tls_ec) {
          if (tls_ec || dropped_) return completion->Finish(tls_ec ? tls_ec : asio::error::operation_aborted);
          upgrade(completion);
        });
      } else {
        upgrade(completion);
      }
    }
  }

  void upgrade(const std::shared_ptr<Completion>& completion) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.handshake_timeout);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.read_message_max(options_.max_message_bytes);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_waiter_) {
        pong_waiter_->Finish({});
        pong_waiter_.reset();
      }
    });
    ws_.async_handshake(handshake_response_, address_.host_header, address_.target,
                        [completion](error_code ec) { completion->Finish(ec); });
  }

  // Reads until a message `answer` leaves to the reader, the connection ends, or
  // the replies queued by `answer` reach their bound.
  void readNext(const std::shared_ptr<Completion>& completion, const std::shared_ptr<beast::flat_buffer>& buffer,
                const Answerer& answer) {
    ws_.async_read(*buffer, [this, completion, buffer, &answer](error_code ec, std::size_t) {
      if (ec == websocket::error::closed) close_code_ = static_cast<int>(ws_.reason().code);
      if (!ec && answer && outgoing_.size() < kMaxQueuedAnswers) {
        const auto bytes = buffer->cdata();
        std::string reply;
        if (answer(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), reply)) {
          if (!reply.empty()) queue({std::make_shared<std::string>(std::move(reply)), nullptr});
          buffer->clear();
          return readNext(completion, buffer, answer);
        }
      }
      completion->Finish(ec);
    });
  }

  void queue(Outgoing outgoing) {
    outgoing_.push_back(std::move(outgoing));
    if (outgoing_.size() == 1) writeFront();
  }

  void writeFront() {
    ws_.async_write(asio::buffer(*outgoing_.front().message), [this](error_code ec, std::size_t) {
      Outgoing done = std::move(outgoing_.front());
      outgoing_.pop_front();
      if (done.completion) done.completion->Finish(ec);
      if (ec) {
        for (auto& waiting : outgoing_) {
          if (waiting.completion) waiting.completion->Finish(ec);
        }
        outgoing_.clear();
        return;
      }
      if (!outgoing_.empty()) writeFront();
    });
  }

  Clock& clock_;
  const OpenOptions options_;
  const Address address_;
  asio::io_context io_;
  ssl::context tls_context_;
  Ws ws_;
  tcp::resolver resolver_;
  websocket::response_type handshake_response_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  // Touched on the I/O thread only.
  std::deque<Outgoing> outgoing_;
  std::shared_ptr<Completion> pong_waiter_;
  bool pinging_ = false;
  bool closing_ = false;
  bool dropped_ = false;

  std::atomic<int> close_code_{0};
};

template <bool kTls>
std::expected<std::unique_ptr<Connection>, OpenFailure> OpenWith(const OpenOptions& options, Address address) {
  auto session = std::make_unique<Session<kTls>>(options, std::move(address));
  if (auto started = session->Start(); !started) return std::unexpected(std::move(started.error()));
  return session;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, OpenFailure> Open(const OpenOptions& options) {
  auto address = ParseAddress(options.url);
  if (!address) return std::unexpected(OpenFailure{std::move(address.error())});
  if (address->tls) return OpenWith<true>(options, std::move(*address));
  return OpenWith<false>(options, std::move(*address));
}

}  // namespace nexadel::wsclient
