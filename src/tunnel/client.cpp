/*
 * Keeps an frpc child process running that tunnels the local port to a public server. Start builds
 * a Session and its supervisor thread; Supervise reads the stored device, passes it to the handler
 * and then repeats RunFrpc with a pause between runs. Each run ensures the program is there,
 * rewrites its configuration, starts it and waits for it to exit. The supervisor and Stop share
 * the current child through process_, guarded by process_lock_. Stop, which the destructor also
 * calls, signals the token, kills the child and joins the thread.
 */
#include "tunnel/client.h"

#include <cstdio>
#include <utility>

#include "common/files.h"
#include "common/log.h"
#include "steptrace/step_trace.h"
#include "tunnel/frpc_release.h"

namespace nexadel::tunnel {
namespace fs = std::filesystem;

namespace {

// A TOML basic string: the value in double quotes, with quotes, backslashes and
// control characters escaped so that no value can end the string early.
std::string TomlString(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The value goes in as it stands, so it must already be valid TOML: texts pass through TomlString
// first, numbers and lists are written directly.
std::string Line(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + std::string(value) + "\n";
}

std::string ExitText(int exit_code) {
  if (exit_code < 0) return "terminó por una señal";
  return "exit status " + std::to_string(exit_code);
}

Error Stopped() { return MakeError(ErrorKind::kCancelled, "detenido"); }

std::string Utf8(const fs::path& path) {
  // In C++20 this is a string of char8_t, which does not convert to std::string, hence the copy by
  // iterators.
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string FrpcConfigText(int port, std::string_view device_public_id, std::string_view device_access_token,
                           const FrpcServer& server) {
  // The one quoted host serves as server address, TLS server name and custom domain, so the three
  // cannot drift apart.
  const std::string host = TomlString(server.host);
  const std::string access_token = TomlString(device_access_token);
  std::string text;
  text += Line("serverAddr", host);
  text += "serverPort = 443\n";
  text += "\n";
  text += Line("auth.method", TomlString("token"));
  text += Line("auth.additionalScopes", "[" + TomlString("HeartBeats") + ", " + TomlString("NewWorkConns") + "]");
  text += Line("auth.token", TomlString(server.token));
  text += "\n";
  text += Line("transport.protocol", TomlString("wss"));
  text += "transport.tls.useSystemCa = true\n";
  text += Line("transport.tls.serverName", host);
  text += "\n";
  // In TOML, keys after a table header belong to that table, so the server-wide keys must stay
  // above this line and the metadata must come last. A device id "ab12" gives the proxy name
  // "nexadel-ab12" and the location "/d/ab12".
  text += "[[proxies]]\n";
  text += Line("name", TomlString("nexadel-" + std::string(device_public_id)));
  text += Line("type", TomlString("http"));
  text += Line("localIP", TomlString("127.0.0.1"));
  text += Line("localPort", std::to_string(port));
  text += Line("customDomains", "[" + host + "]");
  text += Line("locations", "[" + TomlString("/d/" + std::string(device_public_id)) + "]");
  text += Line("requestHeaders.set.x-torvanel-tunnel", access_token);
  text += "[proxies.metadatas]\n";
  text += Line("deviceAccessToken", access_token);
  return text;
}

Result<void> WriteFrpcConfig(const fs::path& path, int port, std::string_view device_public_id,
                             std::string_view device_access_token, const FrpcServer& server) {
  auto written =
      WriteFileAtomic(path, FrpcConfigText(port, device_public_id, device_access_token, server), fs::perms(0600));
  if (!written) return std::unexpected(written.error());
  return {};
}

Session::Session(const config::AppConfig& config, DeviceHandler handler, SessionOptions options)
    : data_directory_(config.DataDirectory),
      port_(config.Port),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

Session::~Session() { Stop(); }

void Session::Stop() {
  // The order matters: the stop request comes first so that the supervisor does not begin another
  // run once its child is killed, and the join comes last. A second caller waits in call_once
  // until the first is done. The handler must not call this, since it runs on the supervisor
  // thread, which cannot join itself.
  std::call_once(stopped_, [this] {
    cancel_.request_stop();
    KillProcess();
    if (supervisor_.joinable()) supervisor_.join();
  });
}

void Session::KillProcess() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    MutexLock lock(process_lock_);
    // The copy keeps the child alive after the lock is released, even if RunFrpc resets process_
    // meanwhile, and Kill runs without holding the lock.
    child = process_;
  }
  if (child) child->Kill();
}

void Session::Supervise(std::stop_token stop) {
  const auto device = ReadStoredDevice(data_directory_);
  // Without a ready registration the thread ends here, and this Session does not look again.
  if (!RegistrationReady(device)) return;
  if (handler_) {
    handler_(device->device_public_id, device->public_url, device->owner_user_id, device->registration_nonce,
             device->device_access_token);
  }
  Clock& clock = options_.clock != nullptr ? *options_.clock : RealClock();
  while (!stop.stop_requested()) {
    const auto ran = RunFrpc(*device, stop);
    if (stop.stop_requested()) return;
    // An exit with code 0 is logged as "<nil>" and retried like a failure; only a stop leaves the
    // loop.
    LogLine("tunel local detenido: " + (ran ? std::string("<nil>") : ran.error().message));
    if (!clock.SleepFor(options_.retry_delay, stop)) return;
  }
}

Result<void> Session::RunFrpc(const DeviceRecord& device, std::stop_token stop) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kConnectStep));
  // This and the next lambda write the outcome line together with the return, so each way out
  // closes the trace once. A stop is traced as a result, though the caller receives it as an
  // error.
  auto fail = [&trace](Error error) -> Result<void> {
    trace.Fail(error.message);
    return std::unexpected(std::move(error));
  };
  auto stopped = [&trace]() -> Result<void> {
    trace.End("detenido");
    return std::unexpected(Stopped());
  };

  const fs::path frpc = data_directory_ / FrpcProgramName();
  // A copy, so that this session's stop token can replace the configured one and end a download
  // early.
  release::Options release_options = options_.release;
  release_options.stop = stop;
  if (auto present = EnsureFrpcBinary(frpc, release_options); !present) return fail(std::move(present.error()));

  const fs::path config_path = data_directory_ / kFrpcConfigFile;
  if (auto written =
          WriteFrpcConfig(config_path, port_, device.device_public_id, device.device_access_token, options_.server);
      !written) {
    return fail(std::move(written.error()));
  }

  platform::BackgroundOptions child_options;
  child_options.program = frpc;
  child_options.args = {"-c", Utf8(config_path)};
  child_options.output_to_stderr = true;
  if (stop.stop_requested()) return stopped();
  platform::ProcessLauncher& launcher = options_.launcher != nullptr ? *options_.launcher : platform::SystemLauncher();
  auto started = launcher.Start(child_options);
  if (!started) return stop.stop_requested() ? stopped() : fail(std::move(started.error()));
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  {
    MutexLock lock(process_lock_);
    // From here KillProcess can reach the child. A Stop that looked earlier found nothing to kill;
    // the callback below covers that case, since it runs at once if the stop was already
    // requested.
    process_ = child;
  }
  int exit_code;
  {
    // Bound to the stop signal: a stop that came while it was starting ends it too.
    std::stop_callback kill_on_stop(stop, [&child] { child->Kill(); });
    // Leaving this block destroys the callback, which waits for a Kill in progress on another
    // thread, so the captured child outlives its use.
    exit_code = child->Wait();
  }
  {
    MutexLock lock(process_lock_);
    process_.reset();
  }
  // Tested before the exit code, because a child killed by the stop would otherwise be reported as
  // a failure.
  if (stop.stop_requested()) return stopped();
  if (exit_code != 0) return fail(MakeError(ErrorKind::kUnavailable, ExitText(exit_code)));
  trace.End(DevicePublicURL(device.device_public_id));
  return {};
}

std::unique_ptr<Session> Start(const config::AppConfig& config, DeviceHandler handler, SessionOptions options) {
  auto session = std::make_unique<Session>(config, std::move(handler), std::move(options));
  Session& running = *session;
  // The thread starts only once the Session is fully built. Its reference stays valid because the
  // object lives on the heap and its destructor joins the thread.
  running.supervisor_ = std::thread([&running, stop = running.cancel_.get_token()] { running.Supervise(stop); });
  return session;
}

}  // namespace nexadel::tunnel
