/*
 * Turns a WebSocket URL into the pieces a connection is opened with, cutting views out of the
 * input and copying them into the result at the end. The scheme comes off first, then the
 * authority is separated from the target and split into host and port. A failed check returns
 * kInvalidArgument with the whole URL in the message.
 */
#include "common/strings.h"
#include "wsclient/ws_client.h"

namespace nexadel::wsclient {

Result<Address> ParseAddress(std::string_view url) {
  Address address;
  std::string_view rest;
  const std::string lower = AsciiLower(url.substr(0, 6));
  if (lower.starts_with("wss://")) {
    address.tls = true;
    rest = url.substr(6);
  } else if (lower.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
  }
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto fragment = target.find('#'); fragment != std::string_view::npos) target = target.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) {
    return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
  // An empty port skips this loop, so "host:" is accepted and takes the scheme's default below.
  for (const char c : port) {
    if (c < '0' || c > '9') return Fail(ErrorKind::kInvalidArgument, "dirección de WebSocket no válida: " + std::string(url));
  }
  address.host = std::string(host);
  address.port = port.empty() ? (address.tls ? "443" : "80") : std::string(port);
  // A request target has to begin with a slash, so "?a=1" becomes "/?a=1".
  address.target = target.empty() ? "/" : (target.starts_with('?') ? "/" + std::string(target) : std::string(target));
  address.host_header = std::string(authority);
  return address;
}

}  // namespace nexadel::wsclient
