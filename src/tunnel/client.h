#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "config/app_config.h"
#include "platform/process_launcher.h"
#include "release/release.h"
#include "tunnel/constants.h"
#include "tunnel/registration.h"

// The reverse tunnel: the frp client run under supervision for the life of the
// background instance, whenever the data folder holds a usable device record.
namespace nexadel::tunnel {

// Receives the device identity when the tunnel comes up, in this order: device
// public id, public URL, owner user id, registration nonce, device access token.
using DeviceHandler = std::function<void(const std::string& device_public_id, const std::string& public_url,
                                         const std::string& owner_user_id, const std::string& registration_nonce,
                                         const std::string& device_access_token)>;

// What frpc.toml says about the tunnel server: its host and the shared token.
struct FrpcServer {
  std::string host = std::string(settings::kTunnelHost);
  std::string token = FrpToken();  // a secret: written to frpc.toml only
};

// What a session runs on; the defaults are the real ones.
struct SessionOptions {
  Clock* clock = nullptr;                         // null: real time
  platform::ProcessLauncher* launcher = nullptr;  // null: real child processes
  FrpcServer server;
  release::Options release;  // for fetching frpc (its stop token is the session's)
  Clock::Duration retry_delay = kRetryDelay;
};

// One running tunnel. Stop it (or destroy it) to end frpc and the supervisor.
class Session {
 public:
  Session(const config::AppConfig& config, DeviceHandler handler, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fires the stop signal, kills a running frpc and waits for the supervisor to
  // end: afterwards no frpc of this session runs and none will start. Later calls
  // return at once.
  void Stop();

 private:
  friend std::unique_ptr<Session> Start(const config::AppConfig&, DeviceHandler, SessionOptions);

  void Supervise(std::stop_token stop);
  Result<void> RunFrpc(const DeviceRecord& device, std::stop_token stop);
  void KillProcess();

  const std::filesystem::path data_directory_;
  const int port_;
  const DeviceHandler handler_;
  const SessionOptions options_;
  std::stop_source cancel_;
  Mutex process_lock_;  // held only to read or write process_, never while waiting
  std::shared_ptr<platform::ChildProcess> process_ GUARDED_BY(process_lock_);
  std::once_flag stopped_;
  std::thread supervisor_;  // its end is the session's "done"
};

// Starts the tunnel session for the configuration: the supervisor runs in the
// background and the session is returned at once. Without a usable device record
// the supervisor ends at once, silently. `handler` may be empty.
std::unique_ptr<Session> Start(const config::AppConfig& config, DeviceHandler handler, SessionOptions options = {});

// Writes frpc.toml (mode 0600) for the device: the tunnel server, the shared token
// and one http proxy of the device's path to 127.0.0.1:<port>. Every value is
// written as a TOML string with its quotes, backslashes and control characters
// escaped.
Result<void> WriteFrpcConfig(const std::filesystem::path& path, int port, std::string_view device_public_id,
                             std::string_view device_access_token, const FrpcServer& server = {});

// The text of frpc.toml, as WriteFrpcConfig writes it.
std::string FrpcConfigText(int port, std::string_view device_public_id, std::string_view device_access_token,
                           const FrpcServer& server = {});

}  // namespace nexadel::tunnel
