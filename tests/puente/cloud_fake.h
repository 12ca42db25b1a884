// The fake cloud MCP service of the bridge tests and its remote control.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "httpclient/http_client.h"
#include "support/python.h"
#include "support/python_server.h"

namespace nexadel::testing {

inline const std::filesystem::path kPuenteFixtures = std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/puente/fixtures";

class CloudFake {
 public:
  // With `tls`, it serves wss:// with the test authority's certificate for 127.0.0.1.
  CloudFake(const std::filesystem::path& work, bool tls = false)
      : tls_(tls),
        server_(kPuenteFixtures / "cloud_server.py", work,
                tls ? std::vector<std::string>{(kPuenteFixtures / "server.pem").string(),
                                               (kPuenteFixtures / "server.key").string()}
                    : std::vector<std::string>{},
                PythonWithModule("websockets")) {}

  // The service's base URL as TORVANEL_MCP_URL gives it.
  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port()); }

  // GET /control/<route>?<query>; the JSON answer.
  nlohmann::json Control(const std::string& route, const std::vector<std::pair<std::string, std::string>>& query = {}) {
    std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/control/" + route;
    for (std::size_t i = 0; i < query.size(); ++i) {
      url += (i == 0 ? "?" : "&") + query[i].first + "=" + httpclient::QueryEscape(query[i].second);
    }
    httpclient::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    if (tls_) return ControlOverTls(url);
    auto response = httpclient::Send(request);
    if (!response) return nlohmann::json();
    return nlohmann::json::parse(response->body, nullptr, false);
  }

  void Send(const nlohmann::json& message) { Control("send", {{"msg", message.dump()}}); }
  void SendText(const std::string& text) { Control("send", {{"msg", text}}); }
  nlohmann::json State() { return Control("state"); }
  // Waits until the service has received that many messages in all. The state
  // then, with "timeout" set when the wait ran out.
  nlohmann::json WaitReceived(int count) { return Control("wait", {{"received", std::to_string(count)}}); }
  nlohmann::json WaitConnections(int count) { return Control("wait", {{"connections", std::to_string(count)}}); }
  nlohmann::json WaitCloses(int count) { return Control("wait", {{"closed", std::to_string(count)}}); }

 private:
  // The control routes of a TLS fake are reached over https with the test authority.
  nlohmann::json ControlOverTls(const std::string& plain_url) {
    std::string url = "https" + plain_url.substr(4);
    platform::ProcessOptions options;
    auto curl = platform::FindProgram("curl");
    if (!curl) return nlohmann::json();
    options.program = *curl;
    options.args = {"-s", "--max-time", "30", "--cacert", (kPuenteFixtures / "ca.pem").string(), url};
    auto result = platform::RunProcess(options);
    if (!result) return nlohmann::json();
    return nlohmann::json::parse(result->stdout_data, nullptr, false);
  }

  bool tls_;
  PythonServer server_;
};

}  // namespace nexadel::testing
