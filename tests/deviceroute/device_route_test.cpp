// The device route on a real server on 127.0.0.1, reached as through the tunnel
// (its Host and the device token header), and its OAuth pieces on their own.
#include "deviceroute/device_route.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <future>
#include <thread>

#include "build_settings.h"
#include "common/json.h"
#include "crypto/crypto.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace nexadel::deviceroute {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawExchange;
using testing::RawResponse;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kTunnelHost[] = "tunel.example";

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}
constexpr char kToken[] = "token-del-equipo";
constexpr char kBase[] = "https://tunel.example/d/equipo1";

// Answers with the path it was given, as the local model proxy would see it.
class PathEcho final : public http::Handler {
 public:
  std::size_t BodyLimit(const http::Request&) const override { return 0; }
  bool MayBlock(const http::Request&) const override { return false; }
  void Serve(http::Request& request, http::ResponseWriter& response) override {
    response.WriteHead(200);
    response.Write("proxy " + request.method + " " + request.path);
  }
};

class DeviceRouteTest : public ::testing::Test {
 protected:
  ~DeviceRouteTest() override { Stop(); }

  void Start() {
    fs::create_directories(data_ / "library");
    http::ServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.public_url = "http://127.0.0.1:8027/mcp";
    options.library_directory = data_ / "library";
    options.sites_directory = data_ / "sites";
    options.pid_file_path = data_ / "nexadel.pid";
    options.tunnel_host = kTunnelHost;
    options.stop_on_signals = false;
    std::promise<int> listening;
    options.on_listening = [&listening](int port) { listening.set_value(port); };
    http::ServerServices services;
    services.handle_message = [this](std::string_view message, std::stop_token) { return protocol_.Handle(message); };
    server_ = std::make_unique<http::HttpServer>(std::move(options), std::move(services));
    route_ = std::make_unique<DeviceRoute>(*server_);
    server_->SetDeviceRoute(*route_);
    server_->SetOllamaRoute(ollama_);
    auto port = listening.get_future();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
    port_ = port.get();
    server_->SetTunnelDevice("equipo1", std::string(kBase) + "/mcp", "u1", "n1", kToken);
  }

  void Stop() {
    if (!server_) return;
    server_->Close();
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    server_.reset();
    route_.reset();
  }

  void Restart() {
    Stop();
    Start();
  }

  RawResponse Tunnel(const std::string& method, const std::string& target, const std::string& headers = "",
                     const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + kTunnelHost +
                          "\r\nX-Torvanel-Tunnel: " + kToken + "\r\n" + headers;
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    return RawExchange(port_, request, method == "HEAD");
  }

  TempDir temp_;
  fs::path data_ = temp_.path() / "data";
  mcp::Dispatcher dispatcher_{{}, {}};
  mcp::Protocol protocol_{dispatcher_, ""};
  PathEcho ollama_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<DeviceRoute> route_;
  std::future<Result<void>> serving_;
  int port_ = 0;
};

std::string ResourceDocument() {
  return std::string(R"({"authorization_servers":[")") + kBase +
         R"("],"bearer_methods_supported":["header"],"code_challenge_methods_supported":["S256"],"resource":")" +
         kBase + R"(/mcp","scopes_supported":["mcp"]})";
}

std::string AuthorizationDocument() {
  const std::string base = kBase;
  return R"({"authorization_endpoint":")" + base + R"(/authorize","code_challenge_methods_supported":["S256"],)" +
         R"("grant_types_supported":["authorization_code"],"id_token_signing_alg_values_supported":["RS256"],)" +
         R"("issuer":")" + base + R"(","jwks_uri":")" + base + R"(/.well-known/jwks.json",)" +
         R"("registration_endpoint":")" + base + R"(/register","response_modes_supported":["query"],)" +
         R"("response_types_supported":["code"],"scopes_supported":["mcp"],"subject_types_supported":["public"],)" +
         R"("token_endpoint":")" + base + R"(/token","token_endpoint_auth_methods_supported":["none"]})";
}

const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
const std::string kJsonPost = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

TEST_F(DeviceRouteTest, SubRoutesAnswerByTheirTable) {
  Start();
  WriteTestFile(data_ / "sites" / "public" / "hola.txt", "hola publica");
  const std::string unavailable = std::string(kUnavailableText) + "\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string expected_body;
  };
  const Case cases[] = {
      {"GET", "/d/equipo1/.well-known/oauth-protected-resource", "", "", 200, ResourceDocument()},
      {"GET", "/d/equipo1/mcp/.well-known/oauth-protected-resource", "", "", 200, ResourceDocument()},
      {"GET", "/d/EQUIPO1/.well-known/oauth-protected-resource", "", "", 404, "404 page not found\n"},
      {"GET", "/d/otro/.well-known/oauth-protected-resource", "", "", 404, "404 page not found\n"},
      {"GET", "/d/equipo1/.well-known/oauth-authorization-server", "", "", 200, AuthorizationDocument()},
      {"GET", "/d/equipo1/.well-known/openid-configuration", "", "", 200, AuthorizationDocument()},
      {"GET", "/d/equipo1/mcp/.well-known/openid-configuration", "", "", 200, AuthorizationDocument()},
      {"POST", "/d/equipo1/.well-known/oauth-authorization-server", "", "", 405, "method not allowed\n"},
      {"DELETE", "/d/equipo1/.well-known/jwks.json", "", "", 405, "method not allowed\n"},
      {"GET", "/d/equipo1/authorize", "", "", 503, unavailable},
      {"POST", "/d/equipo1/authorize?client_id=x", "", "", 503, unavailable},
      {"GET", "/d/equipo1/oauth/complete", "", "", 503, unavailable},
      {"GET", "/d/equipo1/register", "", "", 405, "method not allowed\n"},
      {"GET", "/d/equipo1/token", "", "", 405, "method not allowed\n"},
      {"GET", "/d/equipo1/public/hola.txt", "", "", 200, "hola publica"},
      {"GET", "/d/equipo1/ollama", "", "", 200, "proxy GET /ollama"},
      {"GET", "/d/equipo1/ollama/health", "", "", 200, "proxy GET /ollama/health"},
      {"POST", "/d/equipo1/ollama/api/chat", "", "", 200, "proxy POST /ollama/api/chat"},
      {"GET", "/d/equipo1/ollamax", "", "", 404, "404 page not found\n"},
      {"GET", "/d/equipo1/nada", "", "", 404, "404 page not found\n"},
      {"GET", "/d/equipo1/", "", "", 404, "404 page not found\n"},
      {"GET", "/d/equipo1", "", "", 404, "404 page not found\n"},
      {"POST", "/d/equipo1/mcp", kJsonPost, kPing, 401, "autenticacion requerida\n"},
      {"POST", "/d/equipo1/mcp", kJsonPost + "Authorization: Bearer otro\r\n", kPing, 401, "autenticacion requerida\n"},
      {"POST", "/d/equipo1/mcp", kJsonPost + "Authorization: Basic " + kToken + "\r\n", kPing, 401,
       "autenticacion requerida\n"},
      {"POST", "/d/equipo1/mcp", kJsonPost + "Authorization: Bearer\r\n", kPing, 401, "autenticacion requerida\n"},
      {"POST", "/d/equipo1/mcp", kJsonPost + "Authorization: bEARER   " + kToken + "  \r\n", kPing, 200,
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"POST", "/d/equipo1/mcp", kJsonPost + "Authorization: Bearer " + kToken + "\r\n", kPing, 200,
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case& c : cases) {
    const RawResponse answer = Tunnel(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.headers;
    EXPECT_EQ(answer.body, c.expected_body) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(answer.header("www-authenticate"),
                std::string("Bearer resource_metadata=\"") + kBase + "/.well-known/oauth-protected-resource\"");
    }
  }
  const RawResponse health = Tunnel("GET", "/d/equipo1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(ParseJson(health.body)->at("publicUrl"), std::string(kBase) + "/mcp");
}

TEST_F(DeviceRouteTest, DiscoveryCarriesCorsAndOptionsGetsNoContent) {
  Start();
  for (const std::string ending : {".well-known/oauth-protected-resource", ".well-known/oauth-authorization-server",
                                   ".well-known/openid-configuration", ".well-known/jwks.json"}) {
    for (const std::string method : {"OPTIONS", "GET", "PUT"}) {
      const RawResponse answer = Tunnel(method, "/d/equipo1/" + ending);
      EXPECT_EQ(answer.status, method == "OPTIONS" ? 204 : method == "GET" ? 200 : 405) << method << " " << ending;
      if (method == "OPTIONS") {
        EXPECT_EQ(answer.body, "");
      }
      EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << method << " " << ending;
      EXPECT_EQ(answer.header("access-control-allow-methods"), "GET, HEAD, OPTIONS");
      EXPECT_EQ(answer.header("access-control-allow-headers"), "MCP-Protocol-Version, Accept, Content-Type");
    }
  }
}

TEST_F(DeviceRouteTest, RequestsWithoutTheDeviceOrOutsideTheTunnelGetNoRoute) {
  Start();
  server_->SetTunnelDevice("", "", "", "", kToken);
  EXPECT_EQ(Tunnel("GET", "/d/equipo1/.well-known/oauth-protected-resource").status, 404);
  server_->SetTunnelDevice("equipo1", "", "", "", kToken);
  const RawResponse local =
      RawExchange(port_, testing::SimpleRequest("GET", "/d/equipo1/.well-known/oauth-protected-resource", port_));
  EXPECT_EQ(local.status, 403);
}

TEST(RedirectRules, AllowOnlyTheAssistantsAndLoopback) {
  const std::string claude(settings::kRedirectHostClaude);
  const std::string chatgpt0(settings::kRedirectHostsChatGPT[0]), chatgpt1(settings::kRedirectHostsChatGPT[1]);
  const std::string cursor0(settings::kRedirectHostsCursor[0]), cursor1(settings::kRedirectHostsCursor[1]);
  struct Case {
    std::string uri;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + claude + "/api/mcp/auth_callback", true},
      {"http://" + claude + "/api/mcp/auth_callback", false},
      {"https://" + claude + ":443/cb?x=1", true},
      {"HTTPS://" + claude + "/cb", true},
      {"https://" + AsciiUpper(claude) + "/cb", false},
      {"https://" + chatgpt0 + "/connector/oauth/x", true},
      {"http://" + chatgpt0 + "/connector/oauth/x", false},
      {"https://" + chatgpt1 + "/cb", true},
      {"http://" + chatgpt1 + "/cb", false},
      {"https://" + cursor0 + "/cb", true},
      {"http://" + cursor0 + "/cb", false},
      {"https://" + cursor1 + "/cb", true},
      {"http://" + cursor1 + "/cb", false},
      {std::string(settings::kCursorCallbacks[0]), true},
      {std::string(settings::kCursorCallbacks[1]), true},
      {std::string(settings::kCursorCallbacks[1]) + "/x", false},
      {std::string(settings::kCursorCallbacks[1]) + "#x", false},
      {"cursor://otro/oauth/return", false},
      {"http://localhost/cb", true},
      {"http://localhost:53682/callback", true},
      {"https://localhost:1/cb", true},
      {"http://127.0.0.1:65535/cb", true},
      {"http://[::1]:8080/cb", true},
      {"http://[::1]/cb", true},
      {"ftp://localhost/cb", false},
      {"myapp://localhost/cb", false},
      {"http://LOCALHOST/cb", false},
      {"http://localhost:abc/cb", false},
      {"http://localhost/cb#fragmento", false},
      {"https://" + claude + "/cb#", false},
      {"https:///cb", false},
      {"http://:8080/cb", false},
      {"https://", false},
      {"", false},
      {"mailto:x@" + claude, false},
      {claude + "/cb", false},
      {"/cb", false},
      {"https://evil.example/cb", false},
      {"https://" + claude + ".evil.example/cb", false},
      {"https://" + claude + "@evil.example/cb", false},
      {"https://evil.example/?r=https://" + claude, false},
      {"https://evil.example\\@" + claude + "/cb", false},
      {"http://127.0.0.1.evil.example/cb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RedirectAllowed(c.uri), c.allowed) << c.uri;
}

TEST_F(DeviceRouteTest, RegistrationChecksItsBodyAndRedirects) {
  Start();
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string padded_ok = R"({"redirect_uris":["http://localhost/cb"]})";
  const Case cases[] = {
      {"no es json", 400, "registro invalido"},
      {"[]", 400, "registro invalido"},
      {R"({"redirect_uris":"http://localhost/cb"})", 400, "registro invalido"},
      {R"({"redirect_uris":[1]})", 400, "registro invalido"},
      {R"({"redirect_uris":["http://localhost/cb"],"client_name":3})", 400, "registro invalido"},
      {R"({"redirect_uris":["http://localhost/cb"]})" + std::string(kRegistrationBodyLimit, ' '), 400,
       "registro invalido"},
      {"", 400, "registro invalido"},
      {R"({})", 400, "redirect_uri no permitido"},
      {R"({"redirect_uris":[]})", 400, "redirect_uri no permitido"},
      {R"({"redirect_uris":null})", 400, "redirect_uri no permitido"},
      {R"({"redirect_uris":["http://localhost/cb","https://evil.example/cb"]})", 400, "redirect_uri no permitido"},
      {padded_ok + std::string(kRegistrationBodyLimit - padded_ok.size(), ' '), 201, ""},
  };
  for (const Case& c : cases) {
    const RawResponse answer = Tunnel("POST", "/d/equipo1/register", json, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
    if (c.status != 201) {
      EXPECT_EQ(answer.body, c.error + "\n") << c.body.substr(0, 80);
    }
  }

  const RawResponse created = Tunnel(
      "POST", "/d/equipo1/register", json,
      R"({"client_name":"Cliente","redirect_uris":["http://127.0.0.1:3000/cb","http://localhost/cb"],"scope":"x"})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.header("content-type"), "application/json");
  auto answer = ParseJson(created.body);
  ASSERT_TRUE(answer);
  const std::string client_id = answer->at("client_id");
  EXPECT_EQ(client_id.size(), 32u);
  EXPECT_EQ(client_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(route_->oauth().HasClient(client_id));
  answer->erase("client_id");
  EXPECT_EQ(Dump(*answer), R"({"client_name":"Cliente","grant_types":["authorization_code"],)"
                           R"("redirect_uris":["http://127.0.0.1:3000/cb","http://localhost/cb"],)"
                           R"("response_types":["code"],"token_endpoint_auth_method":"none"})");
  const RawResponse unnamed = Tunnel("POST", "/d/equipo1/register", json, padded_ok);
  EXPECT_EQ(ParseJson(unnamed.body)->at("client_name"), "");
}

TEST(ClientRegistry, DropsTheOldestClientBeyondItsBound) {
  DeviceOAuth oauth(RealClock(), 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(*oauth.RegisterClient({"http://localhost/cb"}));
  EXPECT_FALSE(oauth.HasClient(ids[0]));
  EXPECT_FALSE(oauth.HasClient(ids[1]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(oauth.HasClient(ids[i])) << i;
  EXPECT_EQ(DeviceOAuth::kMaxClients, 1000u);
}

// RFC 7636's example pair.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(TokenExchange, ChecksInOrderAndSpendsTheCodeOnFirstUse) {
  SimulatedClock clock;
  DeviceOAuth oauth(clock);
  const auto issue = [&](const std::string& code) {
    oauth.IssueCodeForTest(code, {"cliente", "http://localhost/cb", kChallenge, "secreto", clock.Now() + 60s});
  };
  using Form = std::map<std::string, std::string>;
  const Form good = {{"grant_type", "authorization_code"},
                     {"code", "c"},
                     {"client_id", "cliente"},
                     {"redirect_uri", "http://localhost/cb"},
                     {"code_verifier", kVerifier}};
  const auto with = [&good](const std::string& key, const std::string& value) {
    Form form = good;
    form[key] = value;
    return form;
  };
  struct Case {
    std::string name;
    Form form;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no grant", with("grant_type", ""), 400, "grant_type no permitido"},
      {"other grant", with("grant_type", "refresh_token"), 400, "grant_type no permitido"},
      {"unknown code", with("code", "otro"), 400, "codigo invalido"},
      {"client", with("client_id", "otro"), 400, "cliente no coincide"},
      {"redirect", with("redirect_uri", "http://localhost/cb/"), 400, "cliente no coincide"},
      {"verifier", with("code_verifier", "x"), 400, "pkce no coincide"},
      {"empty verifier", with("code_verifier", ""), 400, "pkce no coincide"},
      {"good", good, 200, ""},
  };
  for (const Case& c : cases) {
    issue("c");
    const TokenAnswer answer = oauth.ExchangeToken(c.form);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.error, c.error) << c.name;
    EXPECT_EQ(answer.access_token, c.status == 200 ? "secreto" : "") << c.name;
    if (c.form.at("grant_type") == "authorization_code" && c.form.at("code") == "c") {
      EXPECT_EQ(oauth.ExchangeToken(good).error, "codigo invalido") << c.name << ": the code was used once";
    }
  }
  issue("c");
  clock.Advance(61s);
  EXPECT_EQ(oauth.ExchangeToken(good).error, "codigo invalido");
}

TEST_F(DeviceRouteTest, TokenEndpointReadsTheFormOfTheBody) {
  Start();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string headers, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {form, "/d/equipo1/token", "grant_type=authorization_code&code=nunca", 400, "codigo invalido\n"},
      {form, "/d/equipo1/token", "grant_type=password", 400, "grant_type no permitido\n"},
      {form, "/d/equipo1/token?grant_type=authorization_code", "", 400, "grant_type no permitido\n"},
      {"", "/d/equipo1/token", "grant_type=authorization_code", 400, "grant_type no permitido\n"},
      {form, "/d/equipo1/token", "grant_type=%zz", 400, "token invalido\n"},
      {form, "/d/equipo1/token", "grant_type=authorization_code;code=x", 400, "token invalido\n"},
      {form, "/d/equipo1/token", std::string(kTokenBodyLimit + 1, 'a'), 400, "token invalido\n"},
  };
  for (const Case& c : cases) {
    const RawResponse answer = Tunnel("POST", c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(answer.body, c.answer) << c.body.substr(0, 60);
  }
  route_->oauth().IssueCodeForTest("c+1",
                                   {"cli", "http://localhost/cb", kChallenge, "secreto", RealClock().Now() + 60s});
  const RawResponse issued =
      Tunnel("POST", "/d/equipo1/token", "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n",
             "grant_type=authorization_code&code=c%2B1&code=otro&client_id=cli&redirect_uri=http%3A%2F%2Flocalhost%"
             "2Fcb&code_verifier=" +
                 std::string(kVerifier));
  EXPECT_EQ(issued.status, 200);
  EXPECT_EQ(issued.header("cache-control"), "no-store");
  EXPECT_EQ(issued.body, R"({"access_token":"secreto","token_type":"Bearer"})");
}

// A public key made of the JWK's members.
EVP_PKEY* PublicKeyOf(const Json& jwk) {
  const auto n = crypto::Base64UrlDecode(jwk.at("n").get<std::string>());
  const auto e = crypto::Base64UrlDecode(jwk.at("e").get<std::string>());
  BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* exponent = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(modulus);
  BN_free(exponent);
  return key;
}

std::string SignWithKeyFile(const fs::path& pem_file, const std::string& message) {
  const std::string pem = testing::ReadTestFile(pem_file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
  std::size_t length = 0;
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  signature.resize(length);
  return signature;
}

bool Verifies(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
  const int verified =
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(context);
  return verified == 1;
}

TEST_F(DeviceRouteTest, KeySetPublishesTheKeyFileAndKeepsItAcrossRestarts) {
  Start();
  const fs::path key_file = data_ / "oauth-signing-key.pem";
  ASSERT_FALSE(fs::exists(key_file));
  const RawResponse first = Tunnel("GET", "/d/equipo1/.well-known/jwks.json");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(fs::exists(key_file));
#ifndef _WIN32
  EXPECT_EQ(fs::status(key_file).permissions(), fs::perms(0600));
#endif
  EXPECT_TRUE(testing::ReadTestFile(key_file).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  const Json key_set = *ParseJson(first.body);
  ASSERT_EQ(key_set.size(), 1u);
  ASSERT_EQ(key_set.at("keys").size(), 1u);
  const Json jwk = key_set.at("keys").at(0);
  EXPECT_EQ(jwk.at("kty"), "RSA");
  EXPECT_EQ(jwk.at("use"), "sig");
  EXPECT_EQ(jwk.at("alg"), "RS256");
  EXPECT_EQ(jwk.at("kid"), "nexadel-rs256");
  EXPECT_EQ(jwk.at("e"), "AQAB");
  const auto modulus = crypto::Base64UrlDecode(jwk.at("n").get<std::string>());
  ASSERT_TRUE(modulus);
  EXPECT_EQ(modulus->size(), 256u);
  EXPECT_NE(modulus->front(), '\0');
  EXPECT_EQ(jwk.at("n").get<std::string>().find('='), std::string::npos);

  EVP_PKEY* published = PublicKeyOf(jwk);
  ASSERT_NE(published, nullptr);
  const std::string message = "firmado con el archivo de clave";
  EXPECT_TRUE(Verifies(published, message, SignWithKeyFile(key_file, message)));
  EXPECT_FALSE(Verifies(published, message + ".", SignWithKeyFile(key_file, message)));
  EVP_PKEY_free(published);

  Restart();
  const RawResponse again = Tunnel("GET", "/d/equipo1/.well-known/jwks.json");
  EXPECT_EQ(again.body, first.body);
}

TEST_F(DeviceRouteTest, AnUnreadableKeyFileGivesErrorsUntilRestart) {
  Start();
  const fs::path key_file = data_ / "oauth-signing-key.pem";
  ASSERT_EQ(Tunnel("GET", "/d/equipo1/.well-known/jwks.json").status, 200);
  const std::string good = testing::ReadTestFile(key_file);
  Restart();
  struct Case {
    std::string name, content;
  };
  const Case corrupt[] = {
      {"no PEM block", "esto no es una clave\n"},
      {"a PEM block that is no RSA key", "-----BEGIN RSA PRIVATE KEY-----\naG9sYQ==\n-----END RSA PRIVATE KEY-----\n"},
      {"half a key", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : corrupt) {
    WriteTestFile(key_file, c.content);
    Restart();
    const RawResponse refused = Tunnel("GET", "/d/equipo1/.well-known/jwks.json");
    EXPECT_EQ(refused.status, 500) << c.name;
    EXPECT_EQ(refused.body, "jwks no disponible\n") << c.name;
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
    WriteTestFile(key_file, good);
    EXPECT_EQ(Tunnel("GET", "/d/equipo1/.well-known/jwks.json").status, 500) << c.name << ": the failure stays";
    EXPECT_EQ(testing::ReadTestFile(key_file), good) << c.name;
  }
  Restart();
  EXPECT_EQ(Tunnel("GET", "/d/equipo1/.well-known/jwks.json").status, 200);
}

TEST(SigningKeyFile, ProcessesStartingTogetherShareOneKey) {
  TempDir temp;
  std::vector<std::future<Result<crypto::RsaPublicNumbers>>> loads;
  for (int i = 0; i < 4; ++i) {
    loads.push_back(std::async(std::launch::async, [&temp] { return LoadOrCreateSigningKey(temp.path()); }));
  }
  std::vector<std::string> moduli;
  for (auto& load : loads) {
    auto key = load.get();
    ASSERT_TRUE(key) << key.error().message;
    moduli.push_back(key->modulus);
  }
  for (const std::string& modulus : moduli) EXPECT_EQ(modulus, moduli.front());
  EXPECT_EQ(LoadOrCreateSigningKey(temp.path())->modulus, moduli.front());
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "oauth-signing-key.pem");
  }
  EXPECT_EQ(files, 1u) << "no scratch file is left";
}

TEST(SigningKeyFile, WithoutADataFolderNoKeyIsWrittenWhereTheProcessRuns) {
  TempDir temp;
  const fs::path previous = fs::current_path();
  fs::current_path(temp.path());
  auto key = LoadOrCreateSigningKey(fs::path());
  fs::current_path(previous);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace nexadel::deviceroute
