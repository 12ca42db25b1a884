/*
 * Decides from the peer address, the Host, Origin and tunnel headers, and the cleaned path whether
 * a request may go on to routing. CheckRequest tests the peer first, then Host and Origin, then
 * the paths kept for the tunnel, and the first failed test gives the verdict. The other functions
 * reduce a header value to a bare host and compare it. No state is kept, and the views
 * SplitHostPort returns point into the caller's text.
 */
#include "http/guard.h"

#include "common/strings.h"
#include "crypto/crypto.h"

namespace nexadel::http {
namespace {

std::string_view WithoutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view WithoutSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string_view HostOrWhole(std::string_view value) {
  if (auto split = SplitHostPort(value)) return split->first;
  return value;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view address) {
  const std::size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0, no_close_from = 0;
  // "[::1]:8027" has its bracket at 4 and its last colon at 5, so the host is "::1". An
  // unbracketed "::1" fails below because a colon remains before the last one.
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 != last_colon) return std::nullopt;
    host = address.substr(1, close - 1);
    no_open_from = 1;
    no_close_from = close + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The scans start past the brackets already accepted, so a further one is refused even in the
  // port. The port text itself is not checked and may be empty.
  if (address.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (address.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return std::pair{host, address.substr(last_colon + 1)};
}

bool LocalHost(std::string_view value) {
  value = TrimView(value);
  if (value.empty()) return true;
  // Without a scheme the trailing slash stays, so "localhost/" is not local.
  if (value.find("://") != std::string_view::npos) {
    value = WithoutPrefix(value, "http://");
    value = WithoutPrefix(value, "https://");
    value = WithoutSuffix(value, "/");
  }
  const std::string host = AsciiLower(HostOrWhole(value));
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

std::string HostWithoutScheme(std::string_view value) {
  value = TrimView(value);
  value = WithoutPrefix(value, "https://");
  value = WithoutPrefix(value, "http://");
  value = WithoutSuffix(value, "/");
  return std::string(HostOrWhole(value));
}

bool SameHost(std::string_view value, std::string_view host) {
  // Only `value` is reduced, so `host` must come as a bare name without scheme or port.
  return AsciiLower(HostWithoutScheme(value)) == AsciiLower(host);
}

bool TunnelRequest(std::string_view host_header, std::string_view tunnel_header, std::string_view tunnel_host,
                   std::string_view device_token) {
  // The empty token is refused before the comparison, since a request without the header would
  // otherwise match it.
  if (!SameHost(host_header, tunnel_host) || device_token.empty()) return false;
  return crypto::ConstantTimeEquals(tunnel_header, device_token);
}

bool TunnelOnlyPath(std::string_view clean_path) { return clean_path == "/mcp" || clean_path.starts_with("/d/"); }

std::optional<std::string_view> CheckRequest(const GuardInput& input, std::string_view tunnel_host,
                                             std::string_view device_token) {
  if (!LocalHost(HostOrWhole(input.peer))) return kOriginRefused;
  // A request naming the tunnel host skips the Origin test. With any other Host, both Host and
  // Origin must pass.
  if (!SameHost(input.host, tunnel_host)) {
    if (!LocalHost(input.host)) return kOriginRefused;
    const std::string_view origin = TrimView(input.origin);
    const bool origin_passes =
        origin.empty() || origin == "null" || LocalHost(origin) || SameHost(origin, tunnel_host);
    if (!origin_passes) return kOriginRefused;
  }
  // A local Host gets this far but is still refused on these paths, because TunnelRequest demands
  // the tunnel's Host as well as the token.
  if (TunnelOnlyPath(input.clean_path) &&
      !TunnelRequest(input.host, input.tunnel_header, tunnel_host, device_token)) {
    return kTunnelOnly;
  }
  return std::nullopt;
}

}  // namespace nexadel::http
