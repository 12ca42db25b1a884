/*
 * Tests the decision taken before a request is served: from peer address, Host, Origin, tunnel
 * token and path comes either nothing, meaning that it passes, or a refusal text. The first test
 * sends whole requests through CheckRequest with a fixed tunnel host. The other two pin the
 * address helpers by themselves, and their treatment of brackets, ports and schemes matches the
 * outcomes of the first table.
 */
#include "http/guard.h"

#include <gtest/gtest.h>

namespace nexadel::http {
namespace {

constexpr std::string_view kTunnel = "tunel.example";
constexpr std::string_view kToken = "secreto-del-equipo";

struct GuardCase {
  const char* name;
  // In order: peer address with port, Host header, Origin header, token sent by the client, and
  // path.
  GuardInput input;
  // The token the server currently expects; empty while no device is known.
  std::string_view device_token;
  std::optional<std::string_view> refusal;  // nothing: passes
};

TEST(GuardTest, DecidesEveryRequestByPeerHostOriginAndTunnelToken) {
  // The peer is judged first: a network peer gets kOriginRefused even with the right token and
  // tunnel host. For /mcp and paths under /d/, both the tunnel Host and the matching token are
  // needed, and a foreign Origin then no longer matters. An empty expected token matches nothing,
  // not even an empty header. Elsewhere an empty Host or Origin counts as local.
  const GuardCase cases[] = {
      {"local request", {"127.0.0.1:5000", "127.0.0.1:8027", "", "", "/health"}, "", std::nullopt},
      {"peer 127.0.0.2 is not loopback", {"127.0.0.2:5000", "127.0.0.1:8027", "", "", "/health"}, "", kOriginRefused},
      {"peer from the network", {"192.168.1.9:5000", "127.0.0.1:8027", "", "", "/"}, "", kOriginRefused},
      {"peer ::1", {"[::1]:5000", "[::1]:8027", "", "", "/health"}, "", std::nullopt},
      {"Host in capitals", {"127.0.0.1:5000", "LOCALHOST:8027", "", "", "/health"}, "", std::nullopt},
      {"Host [::1] with a port", {"127.0.0.1:5000", "[::1]:8027", "", "", "/health"}, "", std::nullopt},
      {"Host [::1] without a port", {"127.0.0.1:5000", "[::1]", "", "", "/health"}, "", kOriginRefused},
      {"Host localhost without a port", {"127.0.0.1:5000", "localhost", "", "", "/health"}, "", std::nullopt},
      {"empty Host", {"127.0.0.1:5000", "", "", "", "/health"}, "", std::nullopt},
      {"foreign Host", {"127.0.0.1:5000", "evil.example", "", "", "/health"}, "", kOriginRefused},
      {"Host that only starts like loopback", {"127.0.0.1:5000", "127.0.0.1.evil.example", "", "", "/"}, "",
       kOriginRefused},
      {"Origin null", {"127.0.0.1:5000", "127.0.0.1:8027", "null", "", "/health"}, "", std::nullopt},
      {"Origin of a local page on port 3000",
       {"127.0.0.1:5000", "127.0.0.1:8027", "http://localhost:3000", "", "/health"}, "", std::nullopt},
      {"Origin https loopback", {"127.0.0.1:5000", "127.0.0.1:8027", " https://127.0.0.1 ", "", "/"}, "",
       std::nullopt},
      {"foreign Origin", {"127.0.0.1:5000", "127.0.0.1:8027", "https://evil.example", "", "/health"}, "",
       kOriginRefused},
      {"Origin of the tunnel host", {"127.0.0.1:5000", "127.0.0.1:8027", "https://tunel.example", "", "/"}, "",
       std::nullopt},
      {"local /mcp without the tunnel", {"127.0.0.1:5000", "127.0.0.1:8027", "", "", "/mcp"}, kToken, kTunnelOnly},
      {"local /mcp with the token but a local Host",
       {"127.0.0.1:5000", "127.0.0.1:8027", "", kToken, "/mcp"}, kToken, kTunnelOnly},
      {"local path under /d/", {"127.0.0.1:5000", "localhost:8027", "", "", "/d/x"}, kToken, kTunnelOnly},
      {"tunnel /mcp with the token", {"127.0.0.1:5000", "tunel.example", "", kToken, "/mcp"}, kToken, std::nullopt},
      {"tunnel Host in capitals with a port",
       {"127.0.0.1:5000", "TUNEL.EXAMPLE:443", "", kToken, "/d/x"}, kToken, std::nullopt},
      {"tunnel /mcp whatever the Origin",
       {"127.0.0.1:5000", "tunel.example", "https://evil.example", kToken, "/mcp"}, kToken, std::nullopt},
      {"tunnel /d/x with the token", {"127.0.0.1:5000", "tunel.example", "", kToken, "/d/x"}, kToken, std::nullopt},
      {"tunnel /mcp with a wrong token",
       {"127.0.0.1:5000", "tunel.example", "", "secreto-del-equipX", "/mcp"}, kToken, kTunnelOnly},
      {"tunnel /d/x with a longer token",
       {"127.0.0.1:5000", "tunel.example", "", "secreto-del-equipo!", "/d/x"}, kToken, kTunnelOnly},
      {"tunnel /mcp without the header", {"127.0.0.1:5000", "tunel.example", "", "", "/mcp"}, kToken, kTunnelOnly},
      {"no device yet: nothing reaches /mcp", {"127.0.0.1:5000", "tunel.example", "", "", "/mcp"}, "", kTunnelOnly},
      {"tunnel peer from the network", {"10.0.0.1:5000", "tunel.example", "", kToken, "/mcp"}, kToken,
       kOriginRefused},
      {"/mcp/ is not /mcp", {"127.0.0.1:5000", "127.0.0.1:8027", "", "", "/mcp/"}, kToken, std::nullopt},
  };
  for (const GuardCase& c : cases) {
    // The case name is the failure message, because the loop sets no trace.
    EXPECT_EQ(CheckRequest(c.input, kTunnel, c.device_token), c.refusal) << c.name;
  }
}

TEST(GuardTest, SplitsHostAndPortAsTheAddressRulesSay) {
  struct Case {
    std::string_view address;
    std::optional<std::pair<std::string_view, std::string_view>> split;
  };
  // A port separator is required, although the port after it may be empty. An address with several
  // colons needs brackets, which are removed from the result: "[::1]:8027" gives "::1" and "8027".
  // Brackets that are unpaired or followed by anything but the colon give no result.
  const Case cases[] = {
      {"127.0.0.1:8027", std::pair{"127.0.0.1", "8027"}},
      {"[::1]:8027", std::pair{"::1", "8027"}},
      {"localhost:", std::pair{"localhost", ""}},
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"a]:80", std::nullopt},
      {"[a:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHostPort(c.address), c.split) << c.address;
}

TEST(GuardTest, LoopbackAndSameHostTests) {
  // Blank text counts as local, and so do http and https addresses of loopback hosts.
  for (std::string_view value : {"", "  ", "localhost", "LocalHost:1", "127.0.0.1", "::1", "[::1]:1",
                                 "http://localhost:3000", "https://127.0.0.1/", "http://[::1]:5/"}) {
    EXPECT_TRUE(LocalHost(value)) << value;
  }
  for (std::string_view value : {"[::1]", "127.0.0.2", "localhost.example", "http://evil.example", "0.0.0.0",
                                 "ftp://localhost"}) {
    EXPECT_FALSE(LocalHost(value)) << value;
  }
  // Spaces, scheme, port and final slash are removed, but the capitals stay; ignoring case is left
  // to the comparison in SameHost.
  EXPECT_EQ(HostWithoutScheme(" https://Tunel.Example:443/ "), "Tunel.Example");
  EXPECT_TRUE(SameHost("https://TUNEL.example/", "tunel.example"));
  EXPECT_TRUE(SameHost("tunel.example:8080", "tunel.example"));
  // The whole name must match, so a common beginning is not enough, and an empty value matches no
  // tunnel host.
  EXPECT_FALSE(SameHost("tunel.example.evil", "tunel.example"));
  EXPECT_FALSE(SameHost("", "tunel.example"));
}

}  // namespace
}  // namespace nexadel::http
