/*
 * Translates the session's records from and to their outside forms: the session file, the
 * service's replies, the payload of an access token and the configured base URLs. JSON decoding
 * goes through Reader, which fills a field when its member fits and otherwise leaves the default.
 * The session file's decoder turns one misfit into failure, while replies and claims keep whatever
 * could be read. The functions share no changing state.
 */
#include "build_settings.h"
#include "common/json.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "cuenta/cuenta.h"
#include "platform/browser.h"
#include "platform/system.h"

namespace nexadel::cuenta {
namespace {

// White space goes first, since a trailing space would hide the slashes behind it. Without
// trailing slashes, callers can append paths such as "/token" directly. A value made only of
// slashes ends up empty and gives the fallback.
std::string BaseFrom(const char* variable, std::string_view fallback) {
  std::string value = Trim(platform::GetEnv(variable).value_or(""));
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value.empty() ? std::string(fallback) : value;
}

// Each member is read only when it has the expected type; `ok` turns false on a
// member of another type (null counts as absent).
struct Reader {
  // A reference, so the parsed document must outlive the reader.
  const Json& object;
  // It is not set back to true, so one check after a series of reads covers them all.
  bool ok = true;

  void Text(const char* key, std::string& into) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return;
    if (found->is_string()) into = found->get<std::string>();
    else ok = false;
  }

  // A number held as floating point is a misfit too; it is not rounded.
  void Integer(const char* key, std::int64_t& into) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return;
    if (found->is_number_integer()) into = found->get<std::int64_t>();
    else if (found->is_number_unsigned() && found->get<std::uint64_t>() <= INT64_MAX) into = found->get<std::int64_t>();
    else ok = false;
  }
};

}  // namespace

// Errors point to these objects, so the address is the identity and each needs a single
// definition. The extern declarations in the header give the constants external linkage.
const ErrorTag kNoConectada{};
const ErrorTag kSesionVencida{};

Error NoConectada() {
  Error error = MakeError(ErrorKind::kNotFound,
                          "esta computadora no está conectada a tu cuenta: ejecuta 'nexadel login'");
  error.tag = &kNoConectada;
  return error;
}

Error SesionVencida() {
  Error error = MakeError(ErrorKind::kInvalidArgument,
                          "la sesión de esta computadora venció o se cerró desde tu cuenta: ejecuta 'nexadel login'");
  error.tag = &kSesionVencida;
  return error;
}

Error Cancelado() { return MakeError(ErrorKind::kCancelled, "operación cancelada"); }

std::string AuthURL() { return BaseFrom("TORVANEL_AUTH_URL", settings::kAuthURL); }
std::string MCPURL() { return BaseFrom("TORVANEL_MCP_URL", settings::kMcpURL); }

// The order of the cuts matters: the path goes before the user part and the port are looked for,
// because it may itself contain "@" or ":". For example "user@host:8443/x" becomes
// "user@host:8443", then "host:8443", then "host".
std::string UrlHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it ends at the bracket: "[::1]:8443" gives
  // "::1".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// These use the build's defaults; a base URL set in the environment does not change them.
std::string AuthHost() { return UrlHost(settings::kAuthURL); }
std::string MCPHost() { return UrlHost(settings::kMcpURL); }

// The order of the assignments is the order in the file, and the keys must match those that
// DecodificarCredenciales reads.
std::string CodificarCredenciales(const Credenciales& c) {
  OrderedJson object = OrderedJson::object();
  object["access_token"] = c.access_token;
  object["refresh_token"] = c.refresh_token;
  object["expira"] = c.expira;
  if (!c.correo.empty()) object["correo"] = c.correo;
  if (!c.tenant.empty()) object["tenant"] = c.tenant;
  if (!c.scope.empty()) object["scope"] = c.scope;
  object["servidor"] = c.servidor;
  object["desde"] = c.desde;
  return Dump(object, {.indent = 2});
}

// Absent members are accepted and stay empty; Leer is what refuses a record without a refresh
// token.
std::optional<Credenciales> DecodificarCredenciales(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Credenciales c;
  Reader read{*parsed};
  read.Text("access_token", c.access_token);
  read.Text("refresh_token", c.refresh_token);
  read.Integer("expira", c.expira);
  read.Text("correo", c.correo);
  read.Text("tenant", c.tenant);
  read.Text("scope", c.scope);
  read.Text("servidor", c.servidor);
  read.Text("desde", c.desde);
  if (!read.ok) return std::nullopt;
  return c;
}

// The reader's ok is left unread on purpose of tolerance: an interval sent as text stays 0 and the
// other members survive.
OauthResp DecodificarOauth(std::string_view body) {
  OauthResp r;
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return r;
  Reader read{*parsed};
  read.Text("access_token", r.access_token);
  read.Text("refresh_token", r.refresh_token);
  read.Integer("expires_in", r.expires_in);
  read.Text("scope", r.scope);
  read.Text("error", r.error);
  read.Text("error_description", r.error_description);
  read.Text("device_code", r.device_code);
  read.Text("user_code", r.user_code);
  read.Text("verification_uri", r.verification_uri);
  read.Text("verification_uri_complete", r.verification_uri_complete);
  read.Integer("interval", r.interval);
  return r;
}

ClaimsToken Claims(std::string_view access_token) {
  ClaimsToken claims;
  const auto first = access_token.find('.');
  if (first == std::string_view::npos) return claims;
  const auto second = access_token.find('.', first + 1);
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the payload is the one
  // character at 2.
  if (second == std::string_view::npos || access_token.find('.', second + 1) != std::string_view::npos) return claims;
  const std::string_view payload = access_token.substr(first + 1, second - first - 1);
  // Base64url without padding: a padded payload is refused.
  if (payload.find('=') != std::string_view::npos) return claims;
  auto decoded = crypto::Base64UrlDecode(payload);
  if (!decoded) return claims;
  auto parsed = ParseJson(*decoded);
  if (!parsed || !parsed->is_object()) return claims;
  Reader read{*parsed};
  read.Text("sub", claims.sub);
  read.Text("preferred_username", claims.preferred_username);
  read.Text("scope", claims.scope);
  const auto exp = parsed->find("exp");
  if (exp != parsed->end() && exp->is_number()) {
    // The expiry may carry a fraction, which the cast drops: 1700.9 becomes 1700.
    if (exp->is_number_float()) {
      const double value = exp->get<double>();
      // Converting a double outside the 64-bit range is undefined behaviour, and the bounds stay
      // just inside it. A value beyond them leaves exp at 0, which credencialesDe treats as no
      // expiry given.
      if (value > -9.2e18 && value < 9.2e18) claims.exp = static_cast<std::int64_t>(value);
    } else {
      read.Integer("exp", claims.exp);
    }
  }
  const auto tenant = parsed->find("tenant");
  if (tenant != parsed->end() && tenant->is_object()) {
    Reader tenant_read{*tenant};
    tenant_read.Text("id", claims.tenant.id);
    tenant_read.Text("kind", claims.tenant.kind);
  }
  return claims;
}

bool EsEnlaceWeb(std::string_view url) { return platform::IsBrowserAddress(url); }

Result<void> AbrirNavegador(std::string_view url) {
  auto opened = platform::OpenInBrowser(url);
  if (!opened) return Fail(ErrorKind::kUnavailable, opened.error());
  return {};
}

}  // namespace nexadel::cuenta
