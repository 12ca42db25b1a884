#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nexadel::http {

// Host and port of "host:port" or "[v6]:port"; nothing when the text has no port
// or is malformed (the rules of the platform's address splitting: "[::1]" without
// a port and "::1" both fail).
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address);

// True when the value names the loopback interface: "127.0.0.1", "::1" or
// "localhost" in any letter case, with or without a port and an http(s) scheme;
// an empty value counts too. A bracketed "[::1]" without a port does not.
bool LocalHost(std::string_view value);

// The host part of a URL-ish value: trimmed, a leading "https://" or "http://" and
// one trailing "/" removed, and a port removed when the rest splits.
std::string HostWithoutScheme(std::string_view value);

// True when the value names `host`, letter case aside.
bool SameHost(std::string_view value, std::string_view host);

// What the guard needs of a request.
struct GuardInput {
  std::string_view peer;           // the peer's address, host and port
  std::string_view host;           // the Host header
  std::string_view origin;         // the Origin header
  std::string_view tunnel_header;  // the X-Torvanel-Tunnel header
  std::string_view clean_path;     // the decoded, cleaned path
};

// The guard's verdict: nothing when the request may go on to the route table,
// else the 403 text to answer.
inline constexpr std::string_view kOriginRefused = "origen no permitido";
inline constexpr std::string_view kTunnelOnly = "el MCP solo acepta el tunel";

// `device_token` is the device access token ("" before the tunnel reported one).
std::optional<std::string_view> CheckRequest(const GuardInput& input, std::string_view tunnel_host,
                                             std::string_view device_token);

// A request that came through the tunnel: its Host names the tunnel host and it
// carries the device access token, compared in time independent of where it differs.
bool TunnelRequest(std::string_view host_header, std::string_view tunnel_header, std::string_view tunnel_host,
                   std::string_view device_token);

// Paths that only tunnel requests reach: "/mcp" and everything under "/d/".
bool TunnelOnlyPath(std::string_view clean_path);

}  // namespace nexadel::http
