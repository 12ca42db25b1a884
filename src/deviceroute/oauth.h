#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"

namespace nexadel::deviceroute {

// Whether an OAuth client may be sent back to `uri`: a URL with a host and no
// fragment that is one of Cursor's two fixed callbacks, an https URL on an
// assistant's web host (hosts compared exactly), or an http(s) URL on a loopback
// host with any port.
bool RedirectAllowed(std::string_view uri);

// The PKCE S256 test: base64url (unpadded) of SHA-256 of the verifier equals the
// challenge, compared in time independent of where they differ; both non-empty.
bool PkceMatches(std::string_view verifier, std::string_view challenge);

// The token of an "Authorization" header "Bearer <token>" (scheme word in any
// letter case, token trimmed); nothing for any other form.
std::optional<std::string> BearerToken(std::string_view authorization);

// The header carries the device access token (both non-empty, same bytes,
// compared in time independent of where they differ).
bool DeviceBearerAllowed(std::string_view authorization, std::string_view device_access_token);

// Fields of an application/x-www-form-urlencoded body, first value of each name;
// nothing when the body is malformed (a bad escape, a ";" separator).
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

struct IssuedCode {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string access_token;
  Clock::TimePoint expires_at;
};

// What the token endpoint answers: 200 with `access_token`, or `status` with the
// plain-text `error`.
struct TokenAnswer {
  int status = 400;
  std::string error;
  std::string access_token;
};

// The clients registered through the device route and the authorization codes
// handed out, in memory for the life of the server.
class DeviceOAuth {
 public:
  // The registry keeps at most this many clients: the route is reachable from
  // the whole internet, so the oldest registration goes first.
  static constexpr std::size_t kMaxClients = 1000;

  explicit DeviceOAuth(Clock& clock = RealClock(), std::size_t max_clients = kMaxClients)
      : clock_(clock), max_clients_(max_clients) {}

  // Stores a client with its redirect URIs under a new random id (32 lower-case
  // hex digits); nothing when the random source fails.
  std::optional<std::string> RegisterClient(std::vector<std::string> redirect_uris);
  bool HasClient(const std::string& client_id) const;

  // The checks of a token request in their order, the code spent on its first use.
  TokenAnswer ExchangeToken(const std::map<std::string, std::string>& form);

  void IssueCodeForTest(const std::string& code, IssuedCode issued);

 private:
  Clock& clock_;
  const std::size_t max_clients_;
  mutable Mutex lock_;
  std::map<std::string, std::vector<std::string>> clients_ GUARDED_BY(lock_);
  std::deque<std::string> client_order_ GUARDED_BY(lock_);
  std::map<std::string, IssuedCode> issued_codes_ GUARDED_BY(lock_);
};

}  // namespace nexadel::deviceroute
