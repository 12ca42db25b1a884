#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nexadel::testing {

// One HTTP response as read off the wire.
struct RawResponse {
  int status = 0;
  std::string head;                           // status line and header lines
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;                           // de-chunked
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A client connection to 127.0.0.1 that sends bytes exactly as given (no path
// normalisation, no header of its own) and reads responses with time limits.
class RawConnection {
 public:
  explicit RawConnection(int port, std::string bind_address = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(const std::string& bytes);
  // The next response (nothing when the connection ended or the time ran out
  // first). `head_request`: the response has no body whatever its headers say.
  std::optional<RawResponse> Read(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  bool head_request = false);
  // Reads until `text` has arrived (true) or the time ran out or the peer closed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // True when the peer closes the connection within the limit (any data before is read and dropped).
  bool ClosedByPeer(std::chrono::milliseconds limit);
  // Everything received so far and not yet consumed.
  const std::string& Received() const;
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request on a fresh connection; the response, or a status of 0 when none came.
RawResponse RawExchange(int port, const std::string& request, bool head_request = false);

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> and the extra header lines
// (each ending in "\r\n"), "Connection: close".
std::string SimpleRequest(const std::string& method, const std::string& target, int port,
                          const std::string& extra_headers = "", const std::string& body = "");

// A port on 127.0.0.1 that was free a moment ago (the system's pick, released).
int FreeLoopbackPort();

}  // namespace nexadel::testing
