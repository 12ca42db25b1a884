/*
 * Speaks HTTP over a plain socket so that tests control the exact bytes sent and see how the
 * connection ends. Incoming bytes gather in one buffer in State, which ReadMore fills; Read takes
 * one response at a time off its front, and ReadUntil only searches it. Each reading call turns
 * its limit into a single deadline for the whole call, not for each piece.
 */
#include "support/raw_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

namespace nexadel::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Holds the Asio objects here so that the header needs no Boost. io comes before socket because
// the socket is built on it.
struct RawConnection::State {
  asio::io_context io;
  tcp::socket socket{io};
  std::string received;
  bool eof = false;

  // Reads more bytes; false when the peer closed or the time ran out.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    if (eof) return false;
    char buffer[16384];
    bool done = false, got = false;
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      done = true;
      if (ec) {
        // An aborted read comes from the cancel below after a timeout, so it doesn't count as the
        // peer closing and later reads may go on.
        if (ec != asio::error::operation_aborted) eof = true;
        return;
      }
      received.append(buffer, n);
      got = true;
    });
    // An io_context that has run out of work stays stopped, and without a restart the next run
    // call would return at once without reading.
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io.run_one_until(deadline);
    }
    if (!done) {
      // The handler refers to buffer, done and got on this stack frame, so the cancelled read must
      // be run to its end before the function returns.
      socket.cancel();
      io.restart();
      io.run();
      return false;
    }
    return got;
  }
};

RawConnection::RawConnection(int port, std::string bind_address) : state_(std::make_unique<State>()) {
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  // Binding needs an open socket, so it is opened here instead of by connect. Port 0 lets the
  // system choose the local port.
  if (!bind_address.empty()) {
    state_->socket.open(tcp::v4(), ec);
    state_->socket.bind(tcp::endpoint(asio::ip::make_address(bind_address), 0), ec);
  }
  state_->socket.connect(server, ec);
  // After a failed connect the reads return at once instead of waiting for their limit.
  if (ec) state_->eof = true;
}

RawConnection::~RawConnection() = default;

bool RawConnection::Send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(state_->socket, asio::buffer(bytes), ec);
  return !ec;
}

// Bytes beyond this response stay in the buffer for the next call, so several responses on one
// connection can be read in turn.
std::optional<RawResponse> RawConnection::Read(std::chrono::milliseconds limit, bool head_request) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string& in = state_->received;
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!state_->ReadMore(deadline)) return std::nullopt;
  }
  RawResponse response;
  response.head = in.substr(0, head_end);
  in.erase(0, head_end + 4);
  std::size_t line_start = response.head.find("\r\n");
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  response.status = std::atoi(response.head.substr(9, 3).c_str());
  while (line_start != std::string::npos) {
    line_start += 2;
    std::size_t line_end = response.head.find("\r\n", line_start);
    const std::string line = response.head.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // emplace leaves an existing entry alone, so a repeated header keeps its first value.
      response.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    line_start = line_end;
  }
  // Statuses below 200 count as complete responses, so after a 100 the next Read returns the final
  // answer.
  const bool bodiless = head_request || response.status == 204 || response.status == 304 || response.status < 200;
  if (bodiless) return response;
  // Checked before Content-Length, so chunked wins when both headers are present.
  if (Lower(response.header("transfer-encoding")) == "chunked") {
    while (true) {
      std::size_t line_end;
      while ((line_end = in.find("\r\n")) == std::string::npos) {
        if (!state_->ReadMore(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, and stoul stops at the first other character, so an extension
      // after ";" is ignored. For "1a" the size is 26 and line_end is 2, so the chunk takes 2 + 2
      // + 26 + 2 = 32 bytes with both line ends.
      const std::size_t size = std::stoul(in.substr(0, line_end), nullptr, 16);
      while (in.size() < line_end + 2 + size + 2) {
        if (!state_->ReadMore(deadline)) return std::nullopt;
      }
      response.body += in.substr(line_end + 2, size);
      in.erase(0, line_end + 2 + size + 2);
      if (size == 0) return response;
    }
  }
  if (response.headers.contains("content-length")) {
    const std::size_t length = std::stoul(response.header("content-length"));
    while (in.size() < length) {
      if (!state_->ReadMore(deadline)) return std::nullopt;
    }
    response.body = in.substr(0, length);
    in.erase(0, length);
    return response;
  }
  // With neither header there is no stated length, so the body is whatever arrives until the peer
  // closes or the time runs out.
  while (state_->ReadMore(deadline)) {
  }
  response.body = std::move(in);
  in.clear();
  return response;
}

// Takes nothing out of the buffer, so a later Read still sees the text that was found.
bool RawConnection::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->received.find(text) == std::string::npos) {
    if (!state_->ReadMore(deadline)) return false;
  }
  return true;
}

bool RawConnection::ClosedByPeer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->ReadMore(deadline)) state_->received.clear();
  // ReadMore also returns false on a timeout; eof tells the two apart, and is set by a read error
  // such as a reset too.
  return state_->eof;
}

const std::string& RawConnection::Received() const { return state_->received; }

void RawConnection::Close() {
  boost::system::error_code ec;
  state_->socket.close(ec);
}

RawResponse RawExchange(int port, const std::string& request, bool head_request) {
  RawConnection connection(port);
  // The result of sending isn't checked; what counts is whether a response can be read.
  connection.Send(request);
  return connection.Read(std::chrono::seconds(10), head_request).value_or(RawResponse{});
}

std::string SimpleRequest(const std::string& method, const std::string& target, int port,
                          const std::string& extra_headers, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                        extra_headers + "Connection: close\r\n";
  // A POST with an empty body still states its length, as 0.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return request;
}

int FreeLoopbackPort() {
  asio::io_context io;
  // The acceptor closes when the function returns, which frees the port for the caller to listen
  // on.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace nexadel::testing
