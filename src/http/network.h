#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/message.h"

namespace nexadel::http {

// Time and size limits of the connections.
struct Limits {
  // From waiting for a request to having its whole header.
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  // From waiting for a request to having read the body the handler wants; a
  // handler still running then sees its request end.
  std::chrono::milliseconds request{std::chrono::seconds(600)};
  // From the end of the header to the end of writing the response (a held-open
  // event stream excepted).
  std::chrono::milliseconds write{std::chrono::seconds(600)};
  // The largest request header accepted (431 beyond it).
  std::size_t header_bytes = 64 * 1024;
};

// Who answers a request: a handler, or the server itself with a redirect (a 3xx
// status and the Location in `text`) or a plain-text error (status and message).
struct Route {
  Handler* handler = nullptr;
  int status = 0;
  std::string text;
};

// What the connections ask once a request header is in. Called on connection
// threads, from many at once; must not block.
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  // May replace `request.path` by its clean form for the handler.
  virtual Route Find(Request& request) = 0;
};

struct NetworkOptions {
  Limits limits;
  unsigned io_threads = 2;        // threads that run the connections
  std::size_t max_workers = 64;   // threads for handlers that may block
};

// The listening socket with its connections and their threads.
class Network {
 public:
  virtual ~Network() = default;

  // Opens the listener on "host:port" (port 0: any free one). Nothing else starts.
  static Result<std::unique_ptr<Network>> Listen(std::string_view address, const NetworkOptions& options,
                                                 RequestRouter& router);

  // The port the listener is bound to.
  virtual int Port() const = 0;
  // Serves on the calling thread and the other connection threads until Close.
  virtual void Run() = 0;
  // Closes the listener and every open connection at once, without waiting for
  // requests in flight (their stop tokens fire). Any thread; Run then returns.
  virtual void Close() = 0;
};

}  // namespace nexadel::http
