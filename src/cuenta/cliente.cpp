/*
 * Runs the account session over one session file: a device login obtains the tokens, later calls
 * hand them out and renew them near their expiry, and logout revokes them. Requests go through
 * post, which yields a status and decoded members; credencialesDe turns a successful reply into a
 * session and guardar stores it. Token, Refrescar and Logout start from Leer, so they see what
 * another process has written. A renewal holds the mutex first and the lock file second, and reads
 * the session again once it has both.
 */
#include <system_error>

#include "common/files.h"
#include "common/time_text.h"
#include "crypto/crypto.h"
#include "cuenta/cuenta.h"
#include "platform/private_file.h"

namespace nexadel::cuenta {
namespace {

namespace fs = std::filesystem;

// "%d %s %s" with a reply's status, error and description (an empty one still
// leaves its space).
std::string ReplyText(int status, const OauthResp& reply) {
  return std::to_string(status) + " " + reply.error + " " + reply.error_description;
}

}  // namespace

Cliente::Cliente(fs::path data_dir, Clock& clock, Tiempos tiempos)
    : data_dir_(std::move(data_dir)), clock_(clock), tiempos_(tiempos) {}

// A missing file, an undecodable one and one without a refresh token all give the not-connected
// error, because a new login is the remedy for each. A file that is there but cannot be read keeps
// its own error.
Result<Credenciales> Cliente::Leer() const {
  const fs::path path = Archivo();
  auto text = ReadWholeFile(path);
  if (!text) {
    std::error_code ec;
    // When the existence check itself fails, ec is set and the read error is reported instead of a
    // claim that there is no session.
    if (!fs::exists(path, ec) && !ec) return std::unexpected(NoConectada());
    return std::unexpected(text.error());
  }
  auto credenciales = DecodificarCredenciales(*text);
  if (!credenciales || credenciales->refresh_token.empty()) return std::unexpected(NoConectada());
  return *credenciales;
}

// The scratch file lies in the same folder, so the rename stays on one file system. Leer takes no
// lock and relies on this: it finds the old content or the new, not half of a write.
Result<void> Cliente::guardar(const Credenciales& credenciales) const {
  if (auto created = CreateDirectories(data_dir_, fs::perms(0700)); !created) {
    return std::unexpected(created.error());
  }
  const std::string json = CodificarCredenciales(credenciales);
  fs::path scratch;
  // A false result counts as a name already taken and leads to a new random name. Attempts run
  // from 0 to 10, so eleven names are tried before giving up.
  for (int attempt = 0;; ++attempt) {
    auto random = crypto::RandomBytes(8);
    if (!random) return Fail(ErrorKind::kInternal, "no se pudo obtener un nombre aleatorio");
    scratch = data_dir_ / (".cuenta-" + crypto::HexEncode(*random) + ".json");
    auto written = platform::CreatePrivateFile(scratch, json);
    if (!written) return std::unexpected(written.error());
    if (*written) break;
    if (attempt == 10) return Fail(ErrorKind::kIo, "no se pudo crear un archivo temporal en " + data_dir_.string());
  }
  std::error_code ec;
  fs::rename(scratch, Archivo(), ec);
  if (ec) {
    // A separate code keeps the clean-up from overwriting the rename error that is reported next.
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return std::unexpected(SystemError("rename", Archivo(), ec));
  }
  fs::permissions(Archivo(), fs::perms(0600), ec);
  return {};
}

// Fails only when no HTTP reply came back. A reply with an error status is still a result, since
// the device login reads its progress from such replies, so callers must check the status
// themselves.
Result<Respuesta> Cliente::post(std::stop_token stop, std::string_view endpoint, httpclient::Fields form) const {
  // Read once, because AuthURL looks at the environment on each call and the error text must name
  // the server that was contacted.
  const std::string base = AuthURL();
  httpclient::Request request;
  request.method = "POST";
  request.url = base + std::string(endpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = httpclient::FormEncode(std::move(form));
  request.timeout = tiempos_.http_timeout;
  request.max_body_bytes = 65536;
  request.stop = std::move(stop);
  auto response = httpclient::Send(request);
  if (!response) {
    Error error = response.error();
    error.message = "no se pudo contactar " + base + ": " + error.message;
    return std::unexpected(std::move(error));
  }
  // A body that is not a JSON object gives empty members, which is why callers test for a token as
  // well as for status 200.
  return Respuesta{response->status, DecodificarOauth(response->body)};
}

Credenciales Cliente::credencialesDe(const OauthResp& respuesta, std::string_view refresh_de_reserva) const {
  Credenciales c;
  c.access_token = respuesta.access_token;
  c.scope = respuesta.scope;
  // A renewal reply may leave out the refresh token. The previous one is then kept, as Leer would
  // take a file without one for not connected.
  c.refresh_token = respuesta.refresh_token.empty() ? std::string(refresh_de_reserva) : respuesta.refresh_token;
  c.servidor = AuthURL();
  const WallTime now = clock_.WallNow();
  c.desde = FormatRfc3339Nano(now);
  const ClaimsToken claims = Claims(respuesta.access_token);
  // The token's own expiry wins over the reply's lifetime. Without it, a reply at second 1000000
  // with expires_in 3600 expires at 1003600.
  c.expira = claims.exp != 0 ? claims.exp : UnixSeconds(now) + respuesta.expires_in;
  c.correo = claims.preferred_username;
  c.tenant = claims.tenant.id;
  return c;
}

Result<Credenciales> Cliente::Login(std::stop_token stop, std::ostream& out, const AbrirFn& abrir) {
  auto started = post(stop, "/device_authorization",
                      {{"client_id", std::string(kClientId)},
                       {"scope", std::string(kScope)},
                       {"resource", MCPURL() + "/mcp"}});
  if (!started) return std::unexpected(started.error());
  const OauthResp& device = started->datos;
  if (started->status != 200 || device.device_code.empty()) {
    return Fail(ErrorKind::kUnavailable,
                AuthHost() + " no dio un código (" + ReplyText(started->status, device) + ")");
  }
  const std::string link = device.verification_uri_complete.empty() ? device.verification_uri
                                                                    : device.verification_uri_complete;
  out << "\nPara conectar esta computadora con tu cuenta de Torvanel:\n\n"
      << "  1. Abre este enlace:  " << link << "\n"
      << "  2. Revisa que el código sea:  " << device.user_code << "\n"
      << "  3. Entra con tu huella o tu rostro y toca \"Aprobar\".\n\n";
  out.flush();
  // An empty function must be ruled out before the call, which would throw. A browser that does
  // not open is no failure, as the link is already printed.
  if (abrir && EsEnlaceWeb(link) && abrir(link)) out << "Abrí tu navegador en esa página.\n";
  out << "Esperando tu aprobación (el código vence en 10 minutos)...\n";
  out.flush();

  const Clock::TimePoint deadline = clock_.Now() + tiempos_.plazo_login;
  // A reply without an interval decodes to 0, so the default minimum of 5 seconds applies; a reply
  // of 8 gives 8.
  Clock::Duration interval = std::max<Clock::Duration>(std::chrono::seconds(device.interval), tiempos_.intervalo_minimo);
  while (clock_.Now() < deadline) {
    // The wait comes before the request, so each continue below also waits a full interval before
    // it polls again.
    if (!clock_.SleepFor(interval, stop)) return std::unexpected(Cancelado());
    auto polled = post(stop, "/token",
                       {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                        {"device_code", device.device_code},
                        {"client_id", std::string(kClientId)}});
    if (!polled) {
      // A stop during the request also surfaces as a failed request; it must end the login here
      // instead of being retried.
      if (stop.stop_requested()) return std::unexpected(Cancelado());
      continue;  // the network or a time limit: try again at the next interval
    }
    const OauthResp& answer = polled->datos;
    if (polled->status == 200 && !answer.access_token.empty()) {
      Credenciales credenciales = credencialesDe(answer, "");
      if (auto saved = guardar(credenciales); !saved) {
        return std::unexpected(std::move(saved.error()).Within("no se pudo guardar la sesión"));
      }
      return credenciales;
    }
    if (answer.error == "authorization_pending") continue;
    if (answer.error == "slow_down") {
      // The increase lasts for the rest of the login: from 5 seconds, two such replies lead to 15.
      interval += tiempos_.extra_por_slow_down;
      continue;
    }
    if (answer.error == "access_denied") {
      return Fail(ErrorKind::kInvalidArgument, "rechazaste la conexión en el navegador; no se conectó nada");
    }
    if (answer.error == "expired_token") {
      return Fail(ErrorKind::kTimeout, "el código venció; vuelve a ejecutar 'nexadel login'");
    }
    // Any reply not handled above ends the login, a 200 without an access token included.
    return Fail(ErrorKind::kUnavailable,
                AuthHost() + " respondió " + ReplyText(polled->status, answer));
  }
  return Fail(ErrorKind::kTimeout, "el código venció; vuelve a ejecutar 'nexadel login'");
}

Result<std::string> Cliente::Token(std::stop_token stop) {
  auto credenciales = Leer();
  if (!credenciales) return std::unexpected(credenciales.error());
  const std::int64_t now = UnixSeconds(clock_.WallNow());
  // With the default margin of 120 and now at 1000, an expiry of 1121 returns the stored token and
  // 1120 renews it. This path takes no lock.
  if (credenciales->expira > now + tiempos_.margen_renovacion.count()) return credenciales->access_token;
  auto renewed = Refrescar(std::move(stop));
  if (!renewed) return std::unexpected(renewed.error());
  return renewed->access_token;
}

Result<Credenciales> Cliente::Refrescar(std::stop_token stop) {
  std::lock_guard lock(mu_);
  auto before = Leer();
  if (!before) return std::unexpected(before.error());
  auto release = candado(stop);
  if (!release) return std::unexpected(release.error());
  // Gives the lock file back on every return below. It is declared after the mutex guard and so
  // runs before the mutex is released.
  struct Releaser {
    std::function<void()>& release;
    ~Releaser() { release(); }
  } releaser{*release};

  // Waiting for the lock may have lasted as long as another process's renewal, so the first
  // reading can be out of date.
  auto current = Leer();
  if (!current) return std::unexpected(current.error());
  const std::int64_t now = UnixSeconds(clock_.WallNow());
  // A changed refresh token is the sign of a renewal elsewhere. When it is unchanged the request
  // goes out even if the access token is still fresh, so a direct call forces a renewal.
  if (current->refresh_token != before->refresh_token &&
      current->expira > now + tiempos_.margen_renovacion.count()) {
    return *current;  // another process has just renewed
  }
  auto answer = post(stop, "/token",
                     {{"grant_type", "refresh_token"},
                      {"refresh_token", current->refresh_token},
                      {"client_id", std::string(kClientId)}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200 && !answer->datos.access_token.empty()) {
    Credenciales renewed = credencialesDe(answer->datos, current->refresh_token);
    // Keeps the time of the login, which credencialesDe has just replaced with the time of the
    // renewal.
    renewed.desde = current->desde;
    if (auto saved = guardar(renewed); !saved) return std::unexpected(saved.error());
    return renewed;
  }
  if (answer->datos.error == "invalid_grant" || answer->datos.error == "invalid_client" || answer->status == 401) {
    return std::unexpected(SesionVencida());
  }
  return Fail(ErrorKind::kUnavailable, "no se pudo renovar la sesión (" + std::to_string(answer->status) + " " +
                                           answer->datos.error + ")");
}

// The existence of the file is the lock. The release function holds its own copy of the path and
// can outlive this call.
Result<std::function<void()>> Cliente::candado(std::stop_token stop) const {
  const fs::path lock = data_dir_ / "cuenta.lock";
  for (int attempt = 0;; ++attempt) {
    auto created = platform::CreatePrivateFile(lock, "");
    if (!created) return std::unexpected(created.error());
    if (*created) {
      return std::function<void()>([lock] {
        std::error_code ignored;
        fs::remove(lock, ignored);
      });
    }
    // The holder may delete the file between the failed creation and this query; the error then
    // just leads to another wait.
    std::error_code ec;
    const auto modified = fs::last_write_time(lock, ec);
    if (!ec) {
      const auto age = clock_.WallNow() - std::chrono::file_clock::to_sys(modified);
      if (age > tiempos_.candado_viejo) {
        fs::remove(lock, ec);  // left behind by a process that ended mid-renewal
        continue;
      }
    }
    // The defaults allow 101 waits of 200 ms, about 20 seconds, before the lock is reported busy.
    if (attempt >= tiempos_.esperas_candado) return Fail(ErrorKind::kBusy, "otro proceso está renovando la sesión");
    if (!clock_.SleepFor(tiempos_.espera_candado, stop)) return std::unexpected(Cancelado());
  }
}

Result<void> Cliente::revocar(std::stop_token stop, const std::string& token, std::string_view hint) const {
  auto answer = post(std::move(stop), "/revoke",
                     {{"token", token}, {"token_type_hint", std::string(hint)}, {"client_id", std::string(kClientId)}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return Fail(ErrorKind::kUnavailable,
                "revocar " + std::string(hint) + ": HTTP " + std::to_string(answer->status));
  }
  return {};
}

Result<void> Cliente::Logout(std::stop_token stop) {
  auto credenciales = Leer();
  if (!credenciales) return std::unexpected(credenciales.error());
  // Starts as success. A failed revocation is kept until the file is gone, and the second failure
  // replaces the first.
  Result<void> remembered;
  if (!credenciales->refresh_token.empty()) {
    if (auto revoked = revocar(stop, credenciales->refresh_token, "refresh_token"); !revoked) remembered = revoked;
  }
  if (!credenciales->access_token.empty()) {
    if (auto revoked = revocar(stop, credenciales->access_token, "access_token"); !revoked) remembered = revoked;
  }
  std::error_code ec;
  if (!fs::remove(Archivo(), ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(SystemError("remove", Archivo(), ec));
  }
  return remembered;
}

}  // namespace nexadel::cuenta
