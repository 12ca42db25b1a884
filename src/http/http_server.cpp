/*
 * Ties the guard, the route table and the network loop together into one server. The constructor
 * builds the fixed routes, further handlers are added before Serve, and Serve then blocks in the
 * network's Run until Close is called. For each request the network asks Find, which consults the
 * guard before the routes. Two locks split the shared state: tunnel_mutex_ covers the device
 * identity, which may change while serving, and network_mutex_ covers the running network and the
 * closed flag.
 */
#include "http/http_server.h"

#include <charconv>

#include "common/files.h"
#include "common/installed_version.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "http/guard.h"
#include "http/paths.h"
#include "platform/stop_signal.h"
#include "platform/system.h"

namespace nexadel::http {
namespace {

std::string Utf8(const std::filesystem::path& path) {
  // u8string gives UTF-8 whatever the platform's narrow encoding is; the bytes are copied because
  // char8_t text does not convert to std::string.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string NewSessionId() {
  auto bytes = crypto::RandomBytes(16);
  return bytes ? crypto::HexEncode(*bytes) : std::string("nexadel");
}

// Members are initialised in the order the class declares them, so options_, services_ and
// session_id_ must stay declared ahead of the handlers that read them.
HttpServer::HttpServer(ServerOptions options, ServerServices services)
    : options_(std::move(options)),
      services_(std::move(services)),
      session_id_(NewSessionId()),
      root_(options_.public_url),
      health_([this] { return Report(); }, services_.script_count_ready),
      mcp_(services_.handle_message, session_id_),
      private_site_(options_.sites_directory, "private", "/private/"),
      public_site_(options_.sites_directory, "public", "/public/") {
  routes_.Add("/health", health_);
  routes_.Add("/private/", private_site_);
  routes_.Add("/public/", public_site_);
  routes_.Add("/mcp", mcp_);
  routes_.Add("/", root_);
}

HttpServer::~HttpServer() = default;

// Find reads routes_ without a lock, so adding a route while serving would be a data race.
void HttpServer::SetDeviceRoute(Handler& handler) { routes_.Add("/d/", handler); }

void HttpServer::SetOllamaRoute(Handler& handler) {
  // Only the address is kept, so the handler must outlive its use here. Ollama() returns null
  // until this call.
  ollama_ = &handler;
  routes_.Add("/ollama", handler);
  routes_.Add("/ollama/", handler);
}

void HttpServer::SetTunnelDevice(std::string device_public_id, std::string tunnel_public_url,
                                 std::string owner_user_id, std::string registration_nonce,
                                 std::string device_access_token) {
  // All five fields change under one exclusive lock, so no reader pairs the token of one
  // registration with the id of another.
  std::unique_lock lock(tunnel_mutex_);
  device_ = DeviceIdentity{std::move(device_public_id), std::move(tunnel_public_url), std::move(owner_user_id),
                           std::move(registration_nonce), std::move(device_access_token)};
}

DeviceIdentity HttpServer::Device() const {
  std::shared_lock lock(tunnel_mutex_);
  return device_;
}

void HttpServer::ServeSiteFile(const Request& request, ResponseWriter& response, std::string_view folder,
                               std::string_view rest) const {
  // The http:: qualifier is needed: the bare name would find this member function instead of the
  // free one.
  http::ServeSiteFile(request, response, options_.sites_directory, folder, rest);
}

HealthReport HttpServer::Report() const {
  HealthReport report;
  report.version = InstalledVersion(options_.library_directory.parent_path());
  report.url = options_.public_url;
  {
    // Held just for the copy. The script count below may wait for the catalog, and holding the
    // lock that long would stall SetTunnelDevice.
    std::shared_lock lock(tunnel_mutex_);
    // This is the tunnel's address, empty until a device is set, while `url` above carries
    // options_.public_url.
    report.public_url = device_.tunnel_public_url;
  }
  report.library_directory = Utf8(options_.library_directory);
  // Absent callbacks are allowed: the count is then 0 and the code index fields stay empty.
  report.script_count = services_.script_count ? services_.script_count() : 0;
  if (services_.code_index_status) {
    cbm::StatusReport status = services_.code_index_status();
    report.cbm_status = std::string(cbm::StatusText(status.status));
    report.cbm_detail = std::move(status.detail);
  }
  return report;
}

Route HttpServer::Find(Request& request) {
  const std::string clean = CleanPath(request.path);
  std::optional<std::string_view> refusal;
  {
    // The token is passed as a view into device_, so the lock must last through the check. The
    // refusal can outlive it because it points at a constant text.
    std::shared_lock lock(tunnel_mutex_);
    refusal = CheckRequest({.peer = request.peer,
                            .host = request.Host(),
                            .origin = request.headers.Get("Origin"),
                            .tunnel_header = request.headers.Get("X-Torvanel-Tunnel"),
                            .clean_path = clean},
                           options_.tunnel_host, device_.device_access_token);
  }
  // Refusing before the route lookup means a refused caller gets no redirect or 404 that would
  // tell which paths exist.
  if (refusal) return Route{nullptr, 403, std::string(*refusal)};
  RouteTable::Decision decision = routes_.Find(request.path, request.raw_query);
  if (decision.redirect) return Route{nullptr, 301, std::move(*decision.redirect)};
  // With no match the root handler answers, which gives 404 for anything but "/".
  return Route{decision.handler != nullptr ? decision.handler : &root_, 0, {}};
}

Result<void> HttpServer::WritePidFile() const {
  const std::string pid = std::to_string(platform::CurrentProcessId());
  return WriteFileAtomic(options_.pid_file_path, pid);
}

void HttpServer::RemovePidFileIfOurs() const {
  auto text = ReadWholeFile(options_.pid_file_path);
  // Another instance may have written its own id since; a file that differs or cannot be read is
  // left in place.
  if (!text || Trim(*text) != std::to_string(platform::CurrentProcessId())) return;
  std::error_code ignored;
  std::filesystem::remove(options_.pid_file_path, ignored);
}

Result<void> HttpServer::Serve() {
  NetworkOptions network_options{options_.limits, options_.io_threads, options_.max_workers};
  // Listening comes before the pid file is written, so a start that fails because the address is
  // taken does not overwrite the id of the instance holding it.
  auto network = Network::Listen(options_.listen_address, network_options, *this);
  if (!network) return std::unexpected(network.error());
  if (auto written = WritePidFile(); !written) return std::unexpected(written.error());
  {
    std::lock_guard lock(network_mutex_);
    network_ = network->get();
    // A Close that came before network_ was set could only record closed_; it is applied here. The
    // flag is never cleared, so a later Serve closes at once too.
    if (closed_) network_->Close();
  }
  std::unique_ptr<platform::StopSignalWatch> watch;
  if (options_.stop_on_signals) {
    auto watching = platform::WatchStopSignals([this] { Close(); });
    if (!watching) {
      RemovePidFileIfOurs();
      return std::unexpected(watching.error());
    }
    watch = std::move(*watching);
  }
  if (options_.on_listening) options_.on_listening((*network)->Port());
  (*network)->Run();
  // The order matters: the signal watch goes first, then network_ is cleared under the lock so
  // that a Close from another thread cannot reach a destroyed network, and only then is the
  // network destroyed. The pid file goes last.
  watch.reset();
  {
    std::lock_guard lock(network_mutex_);
    network_ = nullptr;
  }
  network->reset();
  RemovePidFileIfOurs();
  return {};
}

void HttpServer::Close() {
  // The lock is held through the network's Close, so Serve cannot destroy the network in the
  // middle of it. Repeated calls, and calls before or after serving, are allowed.
  std::lock_guard lock(network_mutex_);
  closed_ = true;
  if (network_ != nullptr) network_->Close();
}

}  // namespace nexadel::http
