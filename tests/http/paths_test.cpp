/*
 * Pins down how a request target becomes a routing decision: splitting it, decoding escapes,
 * normalising the path, escaping it again for redirects and picking a handler. Most tests run a
 * table of inputs through one function and stream the input on failure, so a broken row names
 * itself. The last test combines these rules in a route table, where a path yields either a
 * handler or a redirect.
 */
#include "http/paths.h"

#include <gtest/gtest.h>

#include "http/routes.h"

namespace nexadel::http {
namespace {

TEST(PathsTest, DecodesPercentEscapes) {
  // Escaped slashes and dots come out as plain ones, so path cleaning can only act on them if it
  // runs after decoding. A plus stays a plus, unlike in form encoding.
  EXPECT_EQ(PercentDecode("/%6dcp"), "/mcp");
  EXPECT_EQ(PercentDecode("/a%2Fb%2e%2E"), "/a/b..");
  EXPECT_EQ(PercentDecode("/a+b%20c"), "/a+b c");
  EXPECT_EQ(PercentDecode("/%5c"), "/\\");
  // A truncated or non-hex escape fails the whole decode instead of passing through literally.
  for (std::string_view bad : {"/%", "/%4", "/%zz", "/%4g", "%"}) EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
}

TEST(PathsTest, CleansPathsLikeTheDispatcher) {
  struct Case {
    std::string_view in, out;
  };
  // A trailing slash survives, but a final dot segment leaves none: "/a/b/../" gives "/a/" while
  // "/a/b/.." gives "/a". Backslash is an ordinary character here, so "..\x" is one segment and
  // climbs nowhere.
  const Case cases[] = {
      {"", "/"},           {"/", "/"},           {"a", "/a"},
      {"//a//b", "/a/b"},  {"/a/./b", "/a/b"},   {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},
      {"/a/", "/a/"},      {"/a/.", "/a"},       {"/..\\x", "/..\\x"},
      {"/a/..", "/"},      {"/../../", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathsTest, CleansSitePathsWithBothSeparators) {
  struct Case {
    std::string_view rest, out;
  };
  // Here backslash separates too, climbing stops at the root, and an empty result becomes the
  // index page.
  const Case cases[] = {
      {"", "/index.html"},          {".", "/index.html"},          {"/", "/index.html"},
      {"a.css", "/a.css"},          {"a/b/../c.png", "/a/c.png"},  {"..\\..\\secreto.txt", "/secreto.txt"},
      {"a\\b.txt", "/a/b.txt"},     {"../../etc/passwd", "/etc/passwd"}, {"a/./.\\b", "/a/b"},
      {"..", "/index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSitePath(c.rest), c.out) << c.rest;
}

TEST(PathsTest, EscapesPathsForLocations) {
  EXPECT_EQ(EscapePath("/a b/ñ"), "/a%20b/%C3%B1");
  // Browsers read a backslash as a slash, so left raw this location would point at another host.
  EXPECT_EQ(EscapePath("/\\evil.example"), "/%5Cevil.example");
  EXPECT_EQ(EscapePath("/a?b#c%"), "/a%3Fb%23c%25");
  EXPECT_EQ(EscapePath("/x-y_z~.!$&'()*+,;=:@"), "/x-y_z~.!$&'()*+,;=:@");
}

TEST(PathsTest, SplitsTargets) {
  auto origin = SplitTarget("/a/b?x=1&y");
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->raw_path, "/a/b");
  EXPECT_EQ(origin->raw_query, "x=1&y");
  auto absolute = SplitTarget("http://localhost:8027/health?q");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->authority, "localhost:8027");
  EXPECT_EQ(absolute->raw_path, "/health");
  EXPECT_EQ(absolute->raw_query, "q");
  auto bare = SplitTarget("http://localhost");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->raw_path, "/");
  EXPECT_FALSE(SplitTarget("*"));
  EXPECT_FALSE(SplitTarget("ftp://x/y"));
  EXPECT_FALSE(SplitTarget("health"));
}

// Stub whose address is all that matters; the routing test never serves a request.
class NamedHandler final : public Handler {
 public:
  std::size_t BodyLimit(const Request&) const override { return 0; }
  bool MayBlock(const Request&) const override { return false; }
  void Serve(Request&, ResponseWriter&) override {}
};

TEST(RouteTableTest, PicksTheMostSpecificPatternAndRedirectsLikeTheDispatcher) {
  NamedHandler root, health, site, mcp, device, ollama;
  RouteTable routes;
  routes.Add("/", root);
  routes.Add("/health", health);
  routes.Add("/private/", site);
  routes.Add("/mcp", mcp);
  routes.Add("/d/", device);
  // Registering both forms serves "/ollama" directly; "/private", registered only with its slash,
  // redirects.
  routes.Add("/ollama", ollama);
  routes.Add("/ollama/", ollama);

  struct Case {
    std::string_view path, query;
    Handler* handler;
    std::optional<std::string> redirect;
  };
  // A pattern without a trailing slash matches only itself, so "/health/" falls to root. Cleaning
  // and slash-adding share one redirect: "/./private" goes straight to "/private/".
  const Case cases[] = {
      {"/", "", &root, std::nullopt},
      {"/health", "", &health, std::nullopt},
      {"/health/", "", &root, std::nullopt},
      {"/mcp/", "", &root, std::nullopt},
      {"/mcp/x", "", &root, std::nullopt},
      {"/private/", "", &site, std::nullopt},
      {"/private/a/b.css", "", &site, std::nullopt},
      {"/private", "", nullptr, "/private/"},
      {"/private", "a=1", nullptr, "/private/?a=1"},
      {"/d", "", nullptr, "/d/"},
      {"/d/abc/mcp", "", &device, std::nullopt},
      {"/ollama", "", &ollama, std::nullopt},
      {"/ollama/api/tags", "", &ollama, std::nullopt},
      {"/privateer", "", &root, std::nullopt},
      {"//health", "", nullptr, "/health"},
      {"/x/../health", "q=1", nullptr, "/health?q=1"},
      {"/./private", "", nullptr, "/private/"},
      {"/private/./a", "", nullptr, "/private/a"},
      {"/private/a//b", "", nullptr, "/private/a/b"},
      {"/private/../../secreto", "", nullptr, "/secreto"},
      {"/a b/../c d", "", nullptr, "/c%20d"},
      {"/private/..\\..\\x", "", &site, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decision = routes.Find(c.path, c.query);
    EXPECT_EQ(decision.handler, c.handler) << c.path;
    EXPECT_EQ(decision.redirect, c.redirect) << c.path;
  }
}

}  // namespace
}  // namespace nexadel::http
