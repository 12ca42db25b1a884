#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/app_config.h"
#include "http/http_server.h"
#include "mcp/protocol.h"

namespace nexadel::app {

// What the parts of the background instance are started with.
struct ServeContext {
  const config::AppConfig& config;
  const mcp::Protocol& protocol;
  // The protocol's Handle for transports that can tell when their caller left.
  http::MessageHandler handle_message;
  // Ends serving in order, as a stop signal does, and then starts `executable`
  // again as the background instance (the self-update's last step). Any thread.
  std::function<void(const std::filesystem::path& executable)> restart_with;
};

// A part of the background instance that runs beside the HTTP server and is
// stopped once the server has returned.
class ServePart {
 public:
  virtual ~ServePart() = default;
  virtual void Stop() = 0;
};

// Starts a part beside the server; the part may call the server (the tunnel hands
// its device identity to SetTunnelDevice).
using PartStarter = std::function<std::unique_ptr<ServePart>(const ServeContext&, http::HttpServer&)>;
// Starts a watcher on its own threads. The part returned is stopped once serving
// has ended, after the bridge and the tunnel; nothing (nullptr) is a watcher left
// to end with the process.
using WatcherStarter = std::function<std::unique_ptr<ServePart>(const ServeContext&)>;
// Makes a handler that the server routes to for as long as it serves.
using RouteMaker = std::function<std::unique_ptr<http::Handler>(const ServeContext&, http::HttpServer&)>;

// The parts of the background instance besides the HTTP server, in the order in
// which `RunServe` starts them. An empty entry is a part this build does not have.
struct ServeParts {
  WatcherStarter update_watcher;      // self-update of the program, on the data folder
  WatcherStarter automation_watcher;  // scheduled runs of the user's scripts, on the data folder
  RouteMaker device_route;            // every path under "/d/"
  RouteMaker ollama_route;            // "/ollama" and every path under "/ollama/"
  PartStarter tunnel;                 // the reverse tunnel; stopped on every way out after it started
  PartStarter bridge;                 // the bridge to the cloud MCP service; told to stop when serving ends
};

// The parts of this build.
ServeParts DefaultServeParts();

// The background instance: wires the stack, sets NEXADEL_DATA_DIR and
// NEXADEL_PORT for child processes, logs "escuchando <url> version <version>",
// starts the parts and serves HTTP until a stop signal (no error) or a failure to
// listen (its error); then stops the bridge, the tunnel and the watchers. Every
// log line also goes to the data folder's "nexadel.log" from the wiring's end on.
// After a restart asked for by a part, the new instance has been started.
Result<void> RunServe(const ServeParts& parts);

// The protocol's Handle as the HTTP transport calls it.
http::MessageHandler MessageHandlerFor(const mcp::Protocol& protocol);

}  // namespace nexadel::app
