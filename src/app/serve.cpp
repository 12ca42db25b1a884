#include "app/serve.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/account_commands.h"
#include "app/wire.h"
#include "automation/scheduler.h"
#include "build_settings.h"
#include "common/installed_version.h"
#include "common/log.h"
#include "deviceroute/device_route.h"
#include "ollama/engine.h"
#include "ollama/proxy.h"
#include "common/mutex.h"
#include "platform/background_service.h"
#include "platform/stop_signal.h"
#include "platform/system.h"
#include "tunnel/client.h"
#include "update/update.h"

namespace nexadel::app {
namespace {

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

http::ServerOptions ServerOptionsFor(const config::AppConfig& config) {
  http::ServerOptions options;
  options.listen_address = config.ListenAddress;
  options.public_url = config.PublicURL();
  options.library_directory = config.LibraryDirectory;
  options.sites_directory = config.DataDirectory / "sites";
  options.pid_file_path = config.PidFilePath();
  options.tunnel_host = std::string(settings::kTunnelHost);
  options.stop_on_signals = false;  // RunServe takes them for the instance's whole life
  return options;
}

// Stops the parts that started beside the server, the bridge before the tunnel,
// on every way out.
class StartedParts {
 public:
  ~StartedParts() {
    if (bridge_) bridge_->Stop();
    if (tunnel_) tunnel_->Stop();
  }
  std::unique_ptr<ServePart> tunnel_;
  std::unique_ptr<ServePart> bridge_;
};

// The bridge to the cloud MCP service as a part of serve: stopping it waits up to
// 5 seconds for its clean-up ("puente.json" says "detenido", "puente.pid" is gone).
class BridgePart final : public ServePart {
 public:
  explicit BridgePart(std::unique_ptr<puente::Tarea> task) : task_(std::move(task)) {}
  void Stop() override { task_->Detener(); }

 private:
  std::unique_ptr<puente::Tarea> task_;
};

std::unique_ptr<ServePart> StartBridgePart(const ServeContext& context, http::HttpServer&) {
  return std::make_unique<BridgePart>(StartBridge(context.config, context.protocol));
}

// The watchers that returned a part to stop, stopped on every way out in the
// reverse order of their start.
class StartedWatchers {
 public:
  ~StartedWatchers() { StopAll(); }
  void StopAll() {
    for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) (*part)->Stop();
    parts_.clear();
  }
  void Start(const WatcherStarter& starter, const ServeContext& context) {
    if (!starter) return;
    if (auto part = starter(context)) parts_.push_back(std::move(part));
  }

 private:
  std::vector<std::unique_ptr<ServePart>> parts_;
};

// The automation scheduler on the data folder. Stopping it ends the runs still
// going, whose records say so, rather than leaving their scripts behind.
class AutomationWatcher final : public ServePart {
 public:
  explicit AutomationWatcher(const std::filesystem::path& data_dir) : watcher_(automation::Watch(data_dir)) {}
  void Stop() override { watcher_.Stop(); }

 private:
  automation::Watcher watcher_;
};

// The reverse tunnel as a part of the instance: its device identity goes to the
// server as soon as the supervisor has read a usable record.
class TunnelPart final : public ServePart {
 public:
  explicit TunnelPart(std::unique_ptr<tunnel::Session> session) : session_(std::move(session)) {}
  void Stop() override { session_->Stop(); }

 private:
  std::unique_ptr<tunnel::Session> session_;
};

std::unique_ptr<ServePart> StartTunnel(const ServeContext& context, http::HttpServer& server) {
  tunnel::DeviceHandler hand_to_server =
      [&server](const std::string& device_public_id, const std::string& public_url, const std::string& owner_user_id,
                const std::string& registration_nonce, const std::string& device_access_token) {
        server.SetTunnelDevice(device_public_id, public_url, owner_user_id, registration_nonce, device_access_token);
      };
  return std::make_unique<TunnelPart>(tunnel::Start(context.config, std::move(hand_to_server)));
}

// The local model for the chat page: one engine per server and the proxy over it.
class LocalModelRoute final : public http::Handler {
 public:
  explicit LocalModelRoute(const config::AppConfig& config)
      : engine_(ollama::EngineOptions{.library_directory = config.LibraryDirectory,
                                      .address = ollama::OllamaAddress(),
                                      .default_model = std::string(settings::kDefaultModel),
                                      .chat_origin = std::string(settings::kChatOrigin)}),
        route_(engine_) {}
  std::size_t BodyLimit(const http::Request& request) const override { return route_.BodyLimit(request); }
  bool MayBlock(const http::Request& request) const override { return route_.MayBlock(request); }
  void Serve(http::Request& request, http::ResponseWriter& response) override { route_.Serve(request, response); }

 private:
  ollama::Engine engine_;
  ollama::OllamaRoute route_;
};

// The self-update watcher: once a new program is in place, the instance restarts
// on it.
class UpdateWatcher final : public ServePart {
 public:
  UpdateWatcher(const std::filesystem::path& data_dir, update::WatchOptions options)
      : watcher_(data_dir, std::move(options)) {}
  void Stop() override { watcher_.Stop(); }

 private:
  update::Watcher watcher_;
};

std::unique_ptr<ServePart> StartUpdateWatcher(const ServeContext& context) {
  update::WatchOptions options;
  options.on_installed = [restart = context.restart_with](const update::Installed& installed) {
    if (restart) restart(installed.executable);
  };
  return std::make_unique<UpdateWatcher>(context.config.DataDirectory, std::move(options));
}

// The program that a part asked to run as the next instance, once this one has stopped.
class RestartRequest {
 public:
  void Set(std::filesystem::path executable) {
    MutexLock lock(mutex_);
    executable_ = std::move(executable);
  }
  std::optional<std::filesystem::path> Get() const {
    MutexLock lock(mutex_);
    return executable_;
  }

 private:
  mutable Mutex mutex_;
  std::optional<std::filesystem::path> executable_ GUARDED_BY(mutex_);
};

}  // namespace

http::MessageHandler MessageHandlerFor(const mcp::Protocol& protocol) {
  return [&protocol](std::string_view message, std::stop_token stop) {
    return protocol.Handle(message, std::move(stop));
  };
}

ServeParts DefaultServeParts() {
  ServeParts parts;
  parts.update_watcher = StartUpdateWatcher;
  parts.automation_watcher = [](const ServeContext& context) -> std::unique_ptr<ServePart> {
    return std::make_unique<AutomationWatcher>(context.config.DataDirectory);
  };
  parts.device_route = [](const ServeContext&, http::HttpServer& server) -> std::unique_ptr<http::Handler> {
    return std::make_unique<deviceroute::DeviceRoute>(server);
  };
  parts.ollama_route = [](const ServeContext& context, http::HttpServer&) -> std::unique_ptr<http::Handler> {
    return std::make_unique<LocalModelRoute>(context.config);
  };
  parts.tunnel = StartTunnel;
  parts.bridge = StartBridgePart;
  return parts;
}

Result<void> RunServe(const ServeParts& parts) {
  auto stack = Wire(true, {}, CodeIndexStart::kByCaller);
  if (!stack) return std::unexpected(stack.error());
  // From here on, stop requests (signals, the console's events) close the server
  // instead of ending the process, until the parts have stopped: one that comes
  // while they stop must not end the process half-way, with scripts left running
  // and runs unrecorded. (During the wiring they end it, downloads included.)
  std::stop_source stop_requested;
  auto watch = platform::WatchStopSignals([&stop_requested] { stop_requested.request_stop(); });
  if (!watch) return std::unexpected(watch.error());
  Stack& wired = **stack;
  const config::AppConfig& config = wired.config();
  const ScopedLogFile log_file(config.LogFilePath());
  if (!log_file.started()) LogLine("log " + log_file.started().error().text());
  platform::SetEnv("NEXADEL_DATA_DIR", Utf8(config.DataDirectory));
  platform::SetEnv("NEXADEL_PORT", std::to_string(config.Port));
  LogLine("escuchando " + config.PublicURL() + " version " + InstalledVersion(config.DataDirectory));

  RestartRequest restart;
  const ServeContext context{config, wired.protocol(), MessageHandlerFor(wired.protocol()),
                             [&restart, &stop_requested](const std::filesystem::path& executable) {
                               restart.Set(executable);
                               stop_requested.request_stop();
                             }};
  StartedWatchers watchers;
  watchers.Start(parts.update_watcher, context);
  watchers.Start(parts.automation_watcher, context);

  http::ServerServices services;
  services.handle_message = context.handle_message;
  services.script_count = [&wired] { return wired.ScriptCount(); };
  services.script_count_ready = [&wired] { return wired.ScriptCatalogLoaded(); };
  services.code_index_status = [&wired] { return wired.code_index().Status(); };
  http::ServerOptions server_options = ServerOptionsFor(config);
  server_options.on_listening = [&wired](int) { wired.StartCodeIndex(); };
  http::HttpServer server(std::move(server_options), std::move(services));
  const std::stop_callback close_on_stop(stop_requested.get_token(), [&server] { server.Close(); });
  std::unique_ptr<http::Handler> device_route, ollama_route;
  if (parts.device_route) {
    device_route = parts.device_route(context, server);
    server.SetDeviceRoute(*device_route);
  }
  if (parts.ollama_route) {
    ollama_route = parts.ollama_route(context, server);
    server.SetOllamaRoute(*ollama_route);
  }

  auto served = [&] {
    StartedParts started;
    if (parts.tunnel) started.tunnel_ = parts.tunnel(context, server);
    if (parts.bridge) started.bridge_ = parts.bridge(context, server);
    return server.Serve();
  }();
  watchers.StopAll();
  if (const auto next = restart.Get()) {
    if (auto started = platform::StartInstanceAgain(platform::SystemLauncher(), *next, config.DataDirectory);
        !started) {
      LogLine("actualizacion nexadel: " + started.error().text());
    }
  }
  return served;
}

}  // namespace nexadel::app
