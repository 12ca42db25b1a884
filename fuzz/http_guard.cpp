// The HTTP server's guard and its path handling. Input: one field per line (peer,
// Host, Origin, tunnel header, device token, request target).
//  - A request the guard lets through came from a loopback peer (of the peers a
//    socket gives: an address literal and a port), names a loopback
//    host or the tunnel host, and reaches a tunnel-only path only with the device
//    token (never with an empty one).
//  - A cleaned path starts with "/", holds no empty, "." or ".." segment, and
//    cleaning it again changes nothing.
//  - The route table's redirects stay on this server (a path, never "//host" or
//    "/\host") and lead to a path that is served without a further redirect.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "common/strings.h"
#include "fuzz_support.h"
#include "http/guard.h"
#include "http/paths.h"
#include "http/routes.h"

using namespace nexadel;
using namespace nexadel::http;

namespace {

constexpr std::string_view kTunnelHost = "equipo.tunel.example";

class NoHandler final : public Handler {
 public:
  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return false; }
  void Serve(Request&, ResponseWriter&) override {}
};

const RouteTable& Routes() {
  static NoHandler handler;
  static const RouteTable table = [] {
    RouteTable routes;
    for (const char* pattern : {"/health", "/private/", "/public/", "/mcp", "/", "/d/", "/ollama", "/ollama/"}) {
      routes.Add(pattern, handler);
    }
    return routes;
  }();
  return table;
}

// The host of "host", "host:port", "[v6]:port", with an http(s) scheme and a
// trailing "/" allowed, lower-cased: written apart from the guard's own parsing.
std::string LooseHost(std::string_view value) {
  std::string text = AsciiLower(TrimView(value));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (text.starts_with(scheme)) text.erase(0, scheme.size());
  }
  if (text.ends_with('/')) text.pop_back();
  return text;
}

bool NamesOneOf(std::string_view value, std::initializer_list<std::string_view> hosts) {
  std::string host = LooseHost(value);
  if (host.starts_with('[') && host.find(']') != std::string::npos) {
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.erase(host.find(':'));
  }
  // An empty host (a request without Host, "HTTP/1.0") counts as local.
  host = Trim(host);
  if (host.empty()) return true;
  for (std::string_view name : hosts) {
    if (host == name) return true;
  }
  return false;
}

// A peer as the server's sockets give it: an IP address literal and a port
// ("127.0.0.1:51234", "[::1]:51234"). Other texts never reach the guard as peers.
bool SocketPeer(std::string_view peer) {
  const auto split = SplitHostPort(peer);
  if (!split || split->second.empty()) return false;
  const std::string host(split->first);
  in6_addr address{};
  const bool bracketed = peer.starts_with('[');
  return ::inet_pton(bracketed ? AF_INET6 : AF_INET, host.c_str(), &address) == 1;
}

void CheckGuard(const std::vector<std::string_view>& fields, const std::string& clean) {
  const std::string_view peer = fields[0], host = fields[1], origin = fields[2], tunnel_header = fields[3];
  const std::string_view device_token = fields[4];
  const auto refusal =
      CheckRequest({.peer = peer, .host = host, .origin = origin, .tunnel_header = tunnel_header, .clean_path = clean},
                   kTunnelHost, device_token);
  if (refusal) return;
  const std::string detail = std::string(peer) + " | " + std::string(host) + " | " + clean;
  if (SocketPeer(peer)) FUZZ_CHECK(NamesOneOf(peer, {"127.0.0.1", "::1", "localhost"}), detail);
  FUZZ_CHECK(NamesOneOf(host, {"127.0.0.1", "::1", "localhost", kTunnelHost}), detail);
  if (TunnelOnlyPath(clean)) {
    FUZZ_CHECK(!device_token.empty() && tunnel_header == device_token, detail);
    FUZZ_CHECK(NamesOneOf(host, {kTunnelHost}) && !TrimView(host).empty(), detail);
  }
}

void CheckCleanPath(const std::string& clean, std::string_view from) {
  FUZZ_CHECK(clean.starts_with('/'), clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos, clean);
  FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."), clean);
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), clean);
  FUZZ_CHECK(CleanPath(clean) == clean, std::string(from));
}

void CheckRoute(std::string_view decoded, std::string_view raw_query) {
  const RouteTable::Decision decision = Routes().Find(decoded, raw_query);
  if (!decision.redirect) {
    FUZZ_CHECK(decision.handler != nullptr && CleanPath(decoded) == decoded, std::string(decoded));
    return;
  }
  const std::string& location = *decision.redirect;
  FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"), location);
  auto target = SplitTarget(location);
  FUZZ_CHECK(target && target->authority.empty(), location);
  auto path = PercentDecode(target->raw_path);
  FUZZ_CHECK(path.has_value(), location);
  const RouteTable::Decision next = Routes().Find(*path, target->raw_query);
  FUZZ_CHECK(!next.redirect && next.handler != nullptr, location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 6);
  if (auto split = SplitHostPort(fields[0])) {
    const std::string joined = std::string(split->first) + ":" + std::string(split->second);
    const std::string bracketed = "[" + std::string(split->first) + "]:" + std::string(split->second);
    FUZZ_CHECK(fields[0] == joined || fields[0] == bracketed, std::string(fields[0]));
    FUZZ_CHECK(split->second.find(':') == std::string_view::npos, std::string(fields[0]));
  }

  const std::string_view target = fields[5];
  auto parts = SplitTarget(target);
  if (!parts) return 0;
  auto decoded = PercentDecode(parts->raw_path);
  if (!decoded) return 0;
  const std::string clean = CleanPath(*decoded);
  CheckCleanPath(clean, *decoded);
  CheckGuard(fields, clean);
  CheckRoute(*decoded, parts->raw_query);
  return 0;
}
