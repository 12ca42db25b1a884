#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cbm/client.h"
#include "common/error.h"
#include "http/handlers.h"
#include "http/message.h"
#include "http/network.h"
#include "http/routes.h"
#include "http/sites.h"

namespace nexadel::http {

// What the server is built from (the fixed fields of the server).
struct ServerOptions {
  std::string listen_address;  // "127.0.0.1:8027"; port 0 picks a free one
  std::string public_url;      // "http://127.0.0.1:8027/mcp"
  std::filesystem::path library_directory;
  std::filesystem::path sites_directory;
  std::filesystem::path pid_file_path;
  std::string tunnel_host;
  Limits limits;
  unsigned io_threads = 2;
  std::size_t max_workers = 64;
  // Close on the process's interrupt and termination signals while serving.
  bool stop_on_signals = true;
  // Called once the listener is open and the pid file written, with the bound port.
  std::function<void(int port)> on_listening;
};

// What the health document reads of the services behind the server.
struct ServerServices {
  MessageHandler handle_message;
  // The number of scripts; may wait while the catalog loads, which
  // `script_count_ready` (when given) tells.
  std::function<std::size_t()> script_count;
  std::function<bool()> script_count_ready;
  std::function<cbm::StatusReport()> code_index_status;
};

// The tunnel's device identity as the server holds it (all empty until set).
struct DeviceIdentity {
  std::string device_public_id;
  std::string tunnel_public_url;
  std::string owner_user_id;
  std::string registration_nonce;
  std::string device_access_token;
};

// The HTTP front end of the background instance: a guard in front of a small
// route table ("/", "/health", "/mcp", "/private/", "/public/", and the device
// route and local model proxy once they are registered), on the loopback address.
class HttpServer final : private RequestRouter {
 public:
  HttpServer(ServerOptions options, ServerServices services);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Handlers registered before Serve: the device route for every path under
  // "/d/", and the local model proxy for "/ollama" and every path under "/ollama/".
  // Until registered, those paths fall to the root handler (404).
  void SetDeviceRoute(Handler& handler);
  void SetOllamaRoute(Handler& handler);

  // Listens, writes the pid file, then serves until the server is closed (by
  // Close or a stop signal); returns no error then. Fails when it cannot listen
  // (leaving any existing pid file alone) or write the pid file. On the way out it
  // removes the pid file if the file still holds this process's id.
  Result<void> Serve();

  // Closes the listener and every open connection at once (any thread).
  void Close();

  // Replaces the five device fields at once; from then on requests through the
  // tunnel that carry `device_access_token` reach "/mcp" and the device route.
  void SetTunnelDevice(std::string device_public_id, std::string tunnel_public_url, std::string owner_user_id,
                       std::string registration_nonce, std::string device_access_token);
  DeviceIdentity Device() const;

  // Building blocks of the device route.
  const std::string& SessionId() const { return session_id_; }
  Handler& Mcp() { return mcp_; }
  Handler& Health() { return health_; }
  Handler* Ollama() const { return ollama_; }
  void ServeSiteFile(const Request& request, ResponseWriter& response, std::string_view folder,
                     std::string_view rest) const;
  const std::filesystem::path& LibraryDirectory() const { return options_.library_directory; }
  const std::string& TunnelHost() const { return options_.tunnel_host; }

 private:
  Route Find(Request& request) override;
  HealthReport Report() const;
  Result<void> WritePidFile() const;
  void RemovePidFileIfOurs() const;

  const ServerOptions options_;
  const ServerServices services_;
  const std::string session_id_;

  mutable std::shared_mutex tunnel_mutex_;  // guards device_
  DeviceIdentity device_;

  RootHandler root_;
  HealthHandler health_;
  McpHandler mcp_;
  SiteHandler private_site_;
  SiteHandler public_site_;
  Handler* ollama_ = nullptr;
  RouteTable routes_;

  std::mutex network_mutex_;  // guards network_, closed_
  Network* network_ = nullptr;
  bool closed_ = false;
};

// 16 bytes of the system's random source as 32 lower-case hex digits; "nexadel"
// when the source fails.
std::string NewSessionId();

}  // namespace nexadel::http
