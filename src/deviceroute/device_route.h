#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "deviceroute/oauth.h"
#include "deviceroute/signing_key.h"
#include "http/http_server.h"

namespace nexadel::deviceroute {

// How many bytes of a registration body are read; a body cut there is refused.
inline constexpr std::size_t kRegistrationBodyLimit = 64'000;
// How many bytes of a token request's form are read; a longer one is refused.
inline constexpr std::size_t kTokenBodyLimit = 64'000;

inline constexpr std::string_view kUnavailableText =
    "el túnel de pago se está migrando a tu cuenta de Torvanel; todavía no está disponible";

// The documents a client discovers the device's OAuth endpoints with, for the
// device base URL ("https://<tunnel host>/d/<device public id>").
Json ProtectedResourceMetadata(std::string_view device_base_url);
Json AuthorizationServerMetadata(std::string_view device_base_url);

// Everything under "/d/<device public id>/" that the tunnel forwards: the OAuth
// discovery documents, the key set, client registration, the token endpoint,
// MCP behind the device token, the health document, the local model proxy and
// the public site.
class DeviceRoute final : public http::Handler {
 public:
  // The signing key lives in the parent folder of the server's library folder.
  DeviceRoute(http::HttpServer& server, Clock& clock = RealClock());

  std::size_t BodyLimit(const http::Request& request) const override;
  bool MayBlock(const http::Request& request) const override;
  void Serve(http::Request& request, http::ResponseWriter& response) override;

  DeviceOAuth& oauth() { return oauth_; }

 private:
  // The rest of the path after "/d/<id>/" and the device base URL; nothing when
  // no device is set or the path names another device.
  struct Target {
    std::string rest;
    std::string base_url;
    std::string access_token;
  };
  std::optional<Target> TargetOf(const http::Request& request) const;
  // The handler a sub-path hands the request to, with the path it sees.
  http::Handler* Delegate(std::string_view rest, std::string& path) const;

  bool ServeDiscovery(const http::Request& request, http::ResponseWriter& response, const Target& target);
  void ServeMcp(http::Request& request, http::ResponseWriter& response, const Target& target);
  void Register(const http::Request& request, http::ResponseWriter& response);
  void Token(const http::Request& request, http::ResponseWriter& response);

  // The two metadata documents as written for the device base URL they were
  // last made for (the documents are the same for every request of a device).
  struct Documents {
    std::string base_url;
    std::string resource;
    std::string authorization;
  };
  std::shared_ptr<const Documents> DocumentsFor(const std::string& base_url);
  const std::optional<std::string>& KeySetText();

  http::HttpServer& server_;
  Mutex documents_lock_;
  std::shared_ptr<const Documents> documents_ GUARDED_BY(documents_lock_);
  DeviceOAuth oauth_;
  SigningKey signing_key_;
  std::once_flag key_set_once_;
  std::optional<std::string> key_set_text_;  // the key set document; none when the key failed
};

}  // namespace nexadel::deviceroute
