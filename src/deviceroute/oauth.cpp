/*
 * Holds the checks behind an OAuth authorization-code exchange: where a client may be sent back
 * to, whether a PKCE verifier fits its challenge, whether a header carries the device token, and
 * how a token request is answered. ParseForm turns a request body into the field map that
 * ExchangeToken takes, and ExchangeToken ends with PkceMatches. Registered clients and issued
 * codes sit in maps behind one lock, held for the map work and not for the comparisons. The URL
 * and form parsers refuse malformed input instead of repairing it.
 */
#include "deviceroute/oauth.h"

#include <algorithm>
#include <array>

#include "build_settings.h"
#include "common/strings.h"
#include "crypto/crypto.h"

namespace nexadel::deviceroute {
namespace {

struct ParsedUrl {
  std::string scheme;  // lower case, as URL parsers keep it
  std::string host;    // without port and brackets
};

bool SchemeCharacter(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Also true for empty text, so a URL without a port passes, and so does one with a bare ":" after
// the host.
bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host as it may stand in a URL: no white space, controls or characters that
// end or escape parts of the address.
bool PlainHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    // Where char is signed, a byte above 0x7f would be negative without this cast and would count
    // as a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '%' || c == '\\' || c == '[' || c == ']' || c == '@';
  });
}

// User information as URLs allow it: unreserved characters, sub-delimiters,
// ":" and escapes. (A "\\" there would make browsers read another host.)
bool PlainUserinfo(std::string_view userinfo) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:%";
  return std::all_of(userinfo.begin(), userinfo.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAllowed.find(c) != std::string_view::npos;
  });
}

// Scheme and host of an absolute URL with an authority ("scheme://host[:port]/..."),
// nothing for anything else or for a URL with a fragment.
std::optional<ParsedUrl> ParseAbsoluteUrl(std::string_view uri) {
  if (uri.find('#') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeCharacter(uri[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!PlainUserinfo(authority.substr(0, at))) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because an IPv6 host has colons of its own: "[::1]:8080" gives host
  // "::1" and port "8080", while text after "]" that does not start with ":" is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
  } else if (const std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty() || !PlainHost(host) || !AllDigits(port)) return std::nullopt;
  return ParsedUrl{AsciiLower(uri.substr(0, colon)), std::string(host)};
}

bool AssistantWebHost(std::string_view host) {
  if (host == settings::kRedirectHostClaude) return true;
  const auto listed = [host](const auto& hosts) { return std::find(hosts.begin(), hosts.end(), host) != hosts.end(); };
  return listed(settings::kRedirectHostsChatGPT) || listed(settings::kRedirectHostsCursor);
}

// Gives -1 for a character that is no hex digit; FormUnescape must test for that before combining
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must be there: in "a%4" the "%" is at 1, and 1 + 2 reaches the size of 3, so
      // the text is refused before anything is read past its end.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool RedirectAllowed(std::string_view uri) {
  const auto parsed = ParseAbsoluteUrl(uri);
  if (!parsed) return false;
  // The whole text is compared, path included, and the scheme rules further down do not apply to a
  // match.
  for (std::string_view callback : settings::kCursorCallbacks) {
    if (uri == callback) return true;
  }
  // A listed host is settled here: with any scheme but https the answer is no, and the loopback
  // rule is not tried.
  if (AssistantWebHost(parsed->host)) return parsed->scheme == "https";
  if (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "::1") {
    return parsed->scheme == "http" || parsed->scheme == "https";
  }
  return false;
}

bool PkceMatches(std::string_view verifier, std::string_view challenge) {
  // A code stored with an empty challenge can therefore never be exchanged.
  if (verifier.empty() || challenge.empty()) return false;
  crypto::Sha256 digest;
  digest.Update(verifier);
  const auto bytes = digest.Finish();
  // The 32 digest bytes are encoded raw, not as hex, which gives 43 characters; a challenge of
  // another length cannot match.
  const std::string encoded =
      crypto::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return crypto::ConstantTimeEquals(encoded, challenge);
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos || AsciiLower(authorization.substr(0, space)) != "bearer") return std::nullopt;
  return Trim(authorization.substr(space + 1));
}

bool DeviceBearerAllowed(std::string_view authorization, std::string_view device_access_token) {
  const auto token = BearerToken(authorization);
  // Without the empty tests, a device that has no token yet would match a header with nothing
  // after "Bearer ".
  if (!token || token->empty() || device_access_token.empty()) return false;
  return crypto::ConstantTimeEquals(*token, device_access_token);
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // With no "&" left the rest becomes empty, which ends the loop after this pair.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Splitting comes before unescaping, so an escaped separator stays data: "a=1%262" is one
    // field with the value "1&2". A name without "=" gets an empty value.
    auto key = FormUnescape(pair.substr(0, equals));
    auto value = FormUnescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) return std::nullopt;
    // try_emplace leaves an existing name alone: "a=1&a=2" keeps "1".
    fields.try_emplace(std::move(*key), std::move(*value));
  }
  return fields;
}

std::optional<std::string> DeviceOAuth::RegisterClient(std::vector<std::string> redirect_uris) {
  const auto random = crypto::RandomBytes(16);
  if (!random) return std::nullopt;
  std::string client_id = crypto::HexEncode(*random);
  MutexLock hold(lock_);
  // The map and the queue change together under the lock: the queue holds the ids in order of
  // registration, and eviction relies on its front still being the oldest client in the map. At a
  // limit of 1000, the 1001st registration drops the first.
  clients_[client_id] = std::move(redirect_uris);
  client_order_.push_back(client_id);
  while (client_order_.size() > max_clients_) {
    clients_.erase(client_order_.front());
    client_order_.pop_front();
  }
  return client_id;
}

bool DeviceOAuth::HasClient(const std::string& client_id) const {
  MutexLock hold(lock_);
  return clients_.contains(client_id);
}

void DeviceOAuth::IssueCodeForTest(const std::string& code, IssuedCode issued) {
  MutexLock hold(lock_);
  issued_codes_[code] = std::move(issued);
}

TokenAnswer DeviceOAuth::ExchangeToken(const std::map<std::string, std::string>& form) {
  // A missing field reads as empty text. The views point into the strings of `form`, which
  // outlives them here.
  const auto field = [&form](const std::string& name) -> std::string_view {
    const auto found = form.find(name);
    return found == form.end() ? std::string_view() : std::string_view(found->second);
  };
  if (field("grant_type") != "authorization_code") return {400, "grant_type no permitido", {}};
  std::optional<IssuedCode> issued;
  {
    MutexLock hold(lock_);
    // Looking up and erasing under one hold of the lock lets just one of two simultaneous requests
    // have the code. It is gone before the checks below, so a wrong client, redirect URI or
    // verifier spends it too.
    if (auto found = issued_codes_.find(std::string(field("code"))); found != issued_codes_.end()) {
      issued = std::move(found->second);
      issued_codes_.erase(found);
    }
  }
  // A code is still good at the exact moment of expires_at. Unknown, spent and expired codes get
  // the same answer.
  if (!issued || clock_.Now() > issued->expires_at) return {400, "codigo invalido", {}};
  if (field("client_id") != issued->client_id || field("redirect_uri") != issued->redirect_uri) {
    return {400, "cliente no coincide", {}};
  }
  if (!PkceMatches(field("code_verifier"), issued->challenge)) return {400, "pkce no coincide", {}};
  return {200, {}, issued->access_token};
}

}  // namespace nexadel::deviceroute
