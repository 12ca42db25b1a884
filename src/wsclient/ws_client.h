#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace nexadel::wsclient {

// The parts of a ws:// or wss:// address that opening a connection needs.
struct Address {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // the explicit port, or 80 / 443
  std::string target;  // path and query, "/" when empty
  // The Host header: the host, with the port when the address gave one.
  std::string host_header;
};

// Splits a ws:// or wss:// address; kInvalidArgument for anything else.
Result<Address> ParseAddress(std::string_view url);

struct OpenOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  // For the whole opening: name lookup, TCP, TLS and the WebSocket handshake.
  Clock::Duration handshake_timeout = std::chrono::seconds(15);
  // A larger incoming message ends the connection (close status 1009).
  std::size_t max_message_bytes = 1024 * 1024;
  // Certificates trusted beside the system's roots (a test authority); empty: the
  // system's roots alone. Peer certificates and host names are always verified.
  std::filesystem::path extra_ca_file;
  // Every time limit of the connection runs on this clock.
  Clock* clock = nullptr;  // null: the real clock
  std::stop_token stop;
};

// Why opening failed: the error, and the HTTP status when the server answered the
// handshake with something other than an upgrade (0 otherwise).
struct OpenFailure {
  Error error;
  int http_status = 0;
};

// Deals with one incoming message on the connection's own thread, where it must
// not block: true when it did, with the text to send back in `reply` (nothing is
// sent when it stays empty); false leaves the message to Read.
using Answerer = std::function<bool(std::string_view message, std::string& reply)>;

// One open WebSocket client connection. Read from one task at a time; Write, Ping,
// Close and Drop from any task: writes are queued and leave one after another.
class Connection {
 public:
  virtual ~Connection() = default;

  // The next message (text or binary). Fails when the connection has ended: a
  // close from the peer (CloseCode then tells its status), a broken connection,
  // a message over the limit, a Drop, or `stop` (which drops the connection).
  Result<std::string> Read(std::stop_token stop) { return Read(std::move(stop), {}); }

  // Read, where messages `answer` deals with meanwhile do not end the wait: they
  // are answered at once without leaving the connection's thread. Messages are only
  // read while a Read waits, and only a bounded number of such replies are queued
  // for writing; past that, messages go to Read.
  virtual Result<std::string> Read(std::stop_token stop, const Answerer& answer) = 0;

  // Sends one text message, waiting at most `limit` for it to be written. When the
  // limit runs out the connection is dropped: a peer that takes nothing is gone.
  // A `stop` gives up waiting (kCancelled); the message may still leave.
  virtual Result<void> Write(std::string_view text, Clock::Duration limit, std::stop_token stop) = 0;

  // Sends a ping and waits at most `limit` for a pong. A pong is only seen while a
  // Read is pending. kTimeout when none came, kCancelled on `stop`.
  virtual Result<void> Ping(Clock::Duration limit, std::stop_token stop) = 0;

  // Starts the closing handshake with the status and reason; the pending Read then
  // ends when the peer answers. Does not wait.
  virtual void Close(int code, std::string_view reason) = 0;

  // Ends the connection at once, without a closing handshake.
  virtual void Drop() = 0;

  // The close status the peer sent, once a Read has failed on it; 0 otherwise.
  virtual int CloseCode() const = 0;
};

std::expected<std::unique_ptr<Connection>, OpenFailure> Open(const OpenOptions& options);

}  // namespace nexadel::wsclient
