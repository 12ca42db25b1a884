#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "httpclient/http_client.h"

// The account session: the device login against the account service, the session
// file "cuenta.json", its renewal and the logout.
namespace nexadel::cuenta {

inline constexpr std::string_view kClientId = "torvanel-local";
inline constexpr std::string_view kScope = "local:bridge mcp:tools files:read files:write offline_access";

// The account service's base URL: TORVANEL_AUTH_URL without surrounding white space
// and trailing "/", or the build's default. Read afresh on every call.
std::string AuthURL();
// The cloud MCP service's base URL (TORVANEL_MCP_URL, same rule).
std::string MCPURL();
// The host of a base URL ("https://host:8443/x" gives "host").
std::string UrlHost(std::string_view url);
// The host of the default account service and of the default cloud MCP service.
std::string AuthHost();
std::string MCPHost();

// The two fixed errors that the bridge and the commands recognise (by their tag,
// never by their text).
extern const ErrorTag kNoConectada;
extern const ErrorTag kSesionVencida;
Error NoConectada();
Error SesionVencida();
// What every wait returns when its stop signal fires.
Error Cancelado();

// The content of "cuenta.json".
struct Credenciales {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expira = 0;  // Unix seconds
  std::string correo;
  std::string tenant;
  std::string scope;
  std::string servidor;
  std::string desde;  // RFC 3339 in UTC
};

// JSON indented by two spaces, keys in the file's order, empty correo/tenant/scope left out.
std::string CodificarCredenciales(const Credenciales& credenciales);
// Nothing when the text is not JSON for the record (a member of the wrong type included).
std::optional<Credenciales> DecodificarCredenciales(std::string_view text);

// Every member the account service's replies may carry; absent ones stay empty.
struct OauthResp {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::string scope;
  std::string error;
  std::string error_description;
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::int64_t interval = 0;
};
// Decoding problems are not errors: members that do not fit stay empty.
OauthResp DecodificarOauth(std::string_view body);

struct ClaimsToken {
  std::string sub;
  std::int64_t exp = 0;
  std::string preferred_username;
  std::string scope;
  struct {
    std::string id;
    std::string kind;
  } tenant;
};
// The claims of a JSON Web Token's payload, for display and the expiry only: no
// signature or lifetime is checked. Empty claims for anything unreadable.
ClaimsToken Claims(std::string_view access_token);

// The times of the session, all taken from the clock given to the client.
struct Tiempos {
  std::chrono::milliseconds http_timeout = std::chrono::seconds(20);
  Clock::Duration intervalo_minimo = std::chrono::seconds(5);
  Clock::Duration extra_por_slow_down = std::chrono::seconds(5);
  Clock::Duration plazo_login = std::chrono::minutes(10);
  // A token that expires within this margin is renewed before use.
  std::chrono::seconds margen_renovacion{120};
  // The renewal lock file: older than this it is a crashed process's leftover.
  std::chrono::seconds candado_viejo{30};
  Clock::Duration espera_candado = std::chrono::milliseconds(200);
  int esperas_candado = 101;
};

// The account service's answer to one request: its HTTP status and its members.
struct Respuesta {
  int status = 0;
  OauthResp datos;
};

// The open-browser function of Login: the link in, whether it could be opened out.
using AbrirFn = std::function<Result<void>(std::string_view url)>;

// Opens the link in the user's browser through the platform layer.
Result<void> AbrirNavegador(std::string_view url);

// Only http and https links are ever given to a browser: the link comes from the
// network, and a "file:" link or a custom scheme would start a program.
bool EsEnlaceWeb(std::string_view url);

// The account client over one data folder. Renewals are serialised within the
// process (by this object's lock) and across processes (by "cuenta.lock").
class Cliente {
 public:
  explicit Cliente(std::filesystem::path data_dir, Clock& clock = RealClock(), Tiempos tiempos = {});
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  const std::filesystem::path& DataDir() const { return data_dir_; }
  std::filesystem::path Archivo() const { return data_dir_ / "cuenta.json"; }
  Clock& clock() const { return clock_; }
  const Tiempos& tiempos() const { return tiempos_; }

  // The session; the not-connected error when there is no usable one.
  Result<Credenciales> Leer() const;
  // Replaces "cuenta.json" at once (temporary file, mode 0600, rename).
  Result<void> guardar(const Credenciales& credenciales) const;
  // One form POST to the account service.
  Result<Respuesta> post(std::stop_token stop, std::string_view endpoint, httpclient::Fields form) const;

  // The device login: instructions on `out` (flushed before the first poll), the
  // link to `abrir` when given and when it is an http(s) link, then polling until
  // the user approves, refuses, the code expires or `stop` fires.
  Result<Credenciales> Login(std::stop_token stop, std::ostream& out, const AbrirFn& abrir);

  Credenciales credencialesDe(const OauthResp& respuesta, std::string_view refresh_de_reserva) const;

  // An access token valid for the renewal margin at least (renewing when needed).
  Result<std::string> Token(std::stop_token stop);
  Result<Credenciales> Refrescar(std::stop_token stop);
  // Takes "cuenta.lock"; the function given back releases it.
  Result<std::function<void()>> candado(std::stop_token stop) const;

  // Revokes both tokens (both always tried) and deletes the session file, which is
  // deleted even when the service could not be told.
  Result<void> Logout(std::stop_token stop);

 private:
  Result<void> revocar(std::stop_token stop, const std::string& token, std::string_view hint) const;

  const std::filesystem::path data_dir_;
  Clock& clock_;
  const Tiempos tiempos_;
  std::mutex mu_;
};

}  // namespace nexadel::cuenta
