// The fake account service of the session and bridge tests, with helpers to steer
// it and to make tokens.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "crypto/crypto.h"
#include "httpclient/http_client.h"
#include "support/python_server.h"
#include "support/temp_dir.h"

namespace nexadel::testing {

inline const std::filesystem::path kAccountServer =
    std::filesystem::path(NEXADEL_SOURCE_DIR) / "tests/cuenta/fixtures/account_server.py";

class AccountFake {
 public:
  explicit AccountFake(const std::filesystem::path& work) : server_(kAccountServer, work) {}

  std::string url() const { return server_.url(); }

  void Configure(const nlohmann::json& changes) { Post("/control/config", changes.dump()); }
  void OpenGate() { Post("/control/open_gate", ""); }

  // Every request so far: [{"path":..., "form":{...}}].
  nlohmann::json Calls() const {
    httpclient::Request request;
    request.url = server_.url() + "/control/calls";
    request.timeout = std::chrono::seconds(20);
    auto response = httpclient::Send(request);
    return response ? nlohmann::json::parse(response->body) : nlohmann::json::array();
  }

  int CountCalls(const std::string& path, const std::string& grant = "") const {
    int count = 0;
    for (const auto& call : Calls()) {
      if (call["path"] != path) continue;
      if (!grant.empty() && call["form"].value("grant_type", "") != grant) continue;
      ++count;
    }
    return count;
  }

 private:
  void Post(const std::string& path, const std::string& body) {
    httpclient::Request request;
    request.method = "POST";
    request.url = server_.url() + path;
    request.body = body;
    request.timeout = std::chrono::seconds(20);
    (void)httpclient::Send(request);
  }

  PythonServer server_;
};

// A JSON Web Token with the payload given (header and signature are stand-ins).
inline std::string MakeToken(const nlohmann::json& payload) {
  return crypto::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + crypto::Base64UrlEncode(payload.dump()) +
         ".firma";
}

}  // namespace nexadel::testing
