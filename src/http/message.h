#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace nexadel::http {

// Header fields in the order they arrived or were set. Names compare without
// regard to letter case; a name may occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// One request as the handlers see it. The server has read the header and the
// part of the body that the handler asked for before the handler runs.
struct Request {
  std::string method;      // as sent: "GET", "POST", ...
  std::string target;      // the request target as sent
  std::string path;        // the target's path, percent-decoded and cleaned
  std::string raw_query;   // the text after "?", as sent (without the "?")
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string peer;        // the peer's address, "127.0.0.1:51234"
  std::string body;        // at most the handler's body limit of the body
  bool body_cut = false;   // the body went on past what was read
  std::stop_token stop;    // fires when the client leaves or the server closes

  std::string_view Host() const { return headers.Get("Host"); }
};

// The reply side of one request. Usable from the thread that runs the handler and,
// under the handler's own ordering, from other threads it starts (every call is
// serialised inside); never after the handler has returned, except by a task the
// handler waits for.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header fields; changes after the head went out have no effect.
  virtual Headers& Header() = 0;
  // Fixes the status; only the first call counts (Write alone means 200).
  virtual void WriteHead(int status) = 0;
  // Adds bytes to the body (dropped for HEAD and for statuses without a body).
  // False once the connection is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends the head and what was written so far at once. A handler that may block
  // waits here while much is still unsent, so a slow client slows its writer down.
  // False once the connection is gone.
  virtual bool Flush() = 0;
  // Writes `bytes` in pieces of at most `piece` bytes, each sent as if Flush
  // followed it (a chunk of its own); the pieces of one call may leave in one
  // system call. False once the connection is gone.
  virtual bool WritePieces(std::string_view bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (!Write(bytes.substr(at, piece)) || !Flush()) return false;
    }
    return true;
  }
  // After the handler returns, keeps the connection open with nothing more to send
  // until the client leaves or the server closes (a silent event stream); no time
  // limit applies meanwhile.
  virtual void HoldOpen() = 0;
  // Fires when the client leaves, a time limit ends the exchange or the server
  // closes; the same as the request's token.
  virtual std::stop_token Done() const = 0;
};

// A handler of requests, registered for paths of the route table.
class Handler {
 public:
  virtual ~Handler() = default;
  // How many bytes of the body the handler reads (0: none). The server reads that
  // many before Serve and leaves the rest unread, closing the connection after
  // the reply; it reads one more byte to tell a cut body (Request::body_cut).
  virtual std::size_t BodyLimit(const Request& request) const = 0;
  // True when Serve may block (run a script, wait on another service, read a
  // file): it then runs on a worker thread. False: Serve returns at once and runs
  // on the connection's own thread.
  virtual bool MayBlock(const Request& request) const = 0;
  virtual void Serve(Request& request, ResponseWriter& response) = 0;
};

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// JSON replies: "Content-Type" "application/json", the status and the encoded value.
void WriteJSON(ResponseWriter& response, int status, const Json& value);
void WriteJSON(ResponseWriter& response, int status, const OrderedJson& value);

// The plain-text error reply: the status, "Content-Type" "text/plain;
// charset=utf-8", "X-Content-Type-Options" "nosniff", the message and a line feed.
void WritePlainError(ResponseWriter& response, int status, std::string_view message);

// A redirect to `location` with the status (301, 302...). GET and HEAD get the
// short HTML note that browsers show when they do not follow.
void WriteRedirect(ResponseWriter& response, const Request& request, std::string_view location, int status);

inline constexpr std::string_view kNotFoundText = "404 page not found";
inline constexpr std::string_view kMethodNotAllowedText = "method not allowed";

}  // namespace nexadel::http
