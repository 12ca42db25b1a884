/*
 * Serves the requests below one device's public path: discovery documents, client registration,
 * token exchange, public files and the handlers it borrows from the server. TargetOf decides
 * whether a request belongs to the device and splits it into the remaining path, the base URL and
 * the access token. BodyLimit and MayBlock repeat the routing that Serve performs, so a changed
 * route has to be changed in each of them. Discovery replies come from texts encoded beforehand
 * and shared between requests.
 */
#include "deviceroute/device_route.h"

#include <algorithm>

#include "common/strings.h"

namespace nexadel::deviceroute {
namespace {

enum class Discovery { kNone, kResource, kAuthorization, kKeySet };

// Only the end of the path is compared, so "mcp/.well-known/oauth-protected-resource" is a
// discovery request as well. Callers must therefore test for discovery before any other route.
Discovery DiscoveryOf(std::string_view rest) {
  if (rest.ends_with(".well-known/oauth-protected-resource")) return Discovery::kResource;
  if (rest.ends_with(".well-known/oauth-authorization-server") || rest.ends_with(".well-known/openid-configuration")) {
    return Discovery::kAuthorization;
  }
  if (rest.ends_with(".well-known/jwks.json")) return Discovery::kKeySet;
  return Discovery::kNone;
}

// The slash in the second test keeps out names that merely begin alike, such as "ollamas".
bool OllamaPath(std::string_view rest) { return rest == "ollama" || rest.starts_with("ollama/"); }

void WriteDiscoveryCors(http::ResponseWriter& response) {
  http::Headers& headers = response.Header();
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  headers.Set("Access-Control-Allow-Headers", "MCP-Protocol-Version, Accept, Content-Type");
}

// The challenge tells the client where the resource metadata is, and from there it can find the
// authorization server.
void WriteBearerChallenge(http::ResponseWriter& response, std::string_view device_base_url) {
  response.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"" + std::string(device_base_url) +
                                                "/.well-known/oauth-protected-resource\"");
  http::WritePlainError(response, 401, "autenticacion requerida");
}

// What WriteJSON writes, for a document already encoded.
void WriteJsonText(http::ResponseWriter& response, const std::string& encoded) {
  response.Header().Set("Content-Type", "application/json");
  response.WriteHead(200);
  response.Write(encoded);
}

Json List(std::string_view item) { return Json::array({std::string(item)}); }

// The members of a registration body: an object whose "redirect_uris" is a list
// of texts (or null) and whose "client_name" is a text (or null).
struct Registration {
  std::vector<std::string> redirect_uris;
  std::string client_name;
};

// Absent and null members are accepted and stay empty, but one member or list element of the wrong
// type refuses the whole body. A missing redirect list thus passes here and is refused by Register
// with its own message.
std::optional<Registration> DecodeRegistration(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Registration registration;
  if (auto uris = parsed->find("redirect_uris"); uris != parsed->end() && !uris->is_null()) {
    if (!uris->is_array()) return std::nullopt;
    for (const Json& uri : *uris) {
      if (!uri.is_string()) return std::nullopt;
      registration.redirect_uris.push_back(uri.get<std::string>());
    }
  }
  if (auto name = parsed->find("client_name"); name != parsed->end() && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    registration.client_name = name->get<std::string>();
  }
  return registration;
}

}  // namespace

// The device names itself as its authorization server, so the entry in that list must equal the
// issuer in AuthorizationServerMetadata.
Json ProtectedResourceMetadata(std::string_view device_base_url) {
  const std::string base(device_base_url);
  Json document = Json::object();
  document["resource"] = base + "/mcp";
  document["authorization_servers"] = List(base);
  document["bearer_methods_supported"] = List("header");
  document["scopes_supported"] = List("mcp");
  document["code_challenge_methods_supported"] = List("S256");
  return document;
}

// Clients take the endpoint paths from here, so they must stay the ones that Serve and DiscoveryOf
// recognise. Clients hold no secret, hence the "none" method, and prove themselves by an S256 code
// challenge.
Json AuthorizationServerMetadata(std::string_view device_base_url) {
  const std::string base(device_base_url);
  Json document = Json::object();
  document["issuer"] = base;
  document["authorization_endpoint"] = base + "/authorize";
  document["token_endpoint"] = base + "/token";
  document["registration_endpoint"] = base + "/register";
  document["response_types_supported"] = List("code");
  document["response_modes_supported"] = List("query");
  document["grant_types_supported"] = List("authorization_code");
  document["code_challenge_methods_supported"] = List("S256");
  document["token_endpoint_auth_methods_supported"] = List("none");
  document["scopes_supported"] = List("mcp");
  document["jwks_uri"] = base + "/.well-known/jwks.json";
  document["subject_types_supported"] = List("public");
  document["id_token_signing_alg_values_supported"] = List("RS256");
  return document;
}

DeviceRoute::DeviceRoute(http::HttpServer& server, Clock& clock)
    : server_(server), oauth_(clock), signing_key_(server.LibraryDirectory().parent_path()) {}

std::optional<DeviceRoute::Target> DeviceRoute::TargetOf(const http::Request& request) const {
  // One copy of the identity supplies both the id and the token, so they belong together even if
  // the device changes meanwhile.
  http::DeviceIdentity device = server_.Device();
  // Without an id the prefix would be "/d//", which a request could match.
  if (device.device_public_id.empty()) return std::nullopt;
  const std::string prefix = "/d/" + device.device_public_id + "/";
  // With the id "abc", "/d/abc/mcp" leaves "mcp" and a base URL ending in "/d/abc". "/d/abc"
  // without the last slash is no match.
  if (!request.path.starts_with(prefix)) return std::nullopt;
  return Target{request.path.substr(prefix.size()), "https://" + server_.TunnelHost() + "/d/" + device.device_public_id,
                std::move(device.device_access_token)};
}

// Finds the server's handler and the path under which that handler knows the request:
// "ollama/api/tags" becomes "/ollama/api/tags". On null the path is left as it was. The bearer
// check for "mcp" is not made here; ServeMcp makes it before handing the request over.
http::Handler* DeviceRoute::Delegate(std::string_view rest, std::string& path) const {
  if (rest == "mcp") {
    path = "/mcp";
    return &server_.Mcp();
  }
  if (rest == "health") {
    path = "/health";
    return &server_.Health();
  }
  if (OllamaPath(rest) && server_.Ollama() != nullptr) {
    path = "/" + std::string(rest);
    return server_.Ollama();
  }
  return nullptr;
}

std::size_t DeviceRoute::BodyLimit(const http::Request& request) const {
  const auto target = TargetOf(request);
  // Discovery replies do not depend on a body, so none is allowed for them.
  if (!target || DiscoveryOf(target->rest) != Discovery::kNone) return 0;
  if (request.method == "POST" && target->rest == "register") return kRegistrationBodyLimit;
  if (request.method == "POST" && target->rest == "token") return kTokenBodyLimit;
  // A request that will get the 401 challenge needs no body either, so the bearer is checked
  // before the handler is asked for its limit.
  if (target->rest == "mcp" && !DeviceBearerAllowed(request.headers.Get("Authorization"), target->access_token)) {
    return 0;
  }
  http::Request seen;
  http::Handler* handler = Delegate(target->rest, seen.path);
  if (handler == nullptr) return 0;
  seen.method = request.method;
  seen.headers = request.headers;
  return handler->BodyLimit(seen);
}

bool DeviceRoute::MayBlock(const http::Request& request) const {
  const auto target = TargetOf(request);
  if (!target) return false;
  const Discovery discovery = DiscoveryOf(target->rest);
  // Of the discovery documents only the key set needs the signing key, and only until that key is
  // loaded; the others are built from the base URL in memory.
  if (discovery != Discovery::kNone) return discovery == Discovery::kKeySet && !signing_key_.Loaded();
  if (target->rest.starts_with("public/")) return true;
  http::Request seen;
  http::Handler* handler = Delegate(target->rest, seen.path);
  if (handler == nullptr) return false;
  seen.method = request.method;
  seen.headers = request.headers;
  return handler->MayBlock(seen);
}

// Discovery comes first because it matches by ending: "public/.well-known/jwks.json" must get the
// key set and not a site file. The named routes follow, then the server's handlers, and whatever
// is left gets a 404.
void DeviceRoute::Serve(http::Request& request, http::ResponseWriter& response) {
  const auto target = TargetOf(request);
  if (!target) return http::WritePlainError(response, 404, http::kNotFoundText);
  if (ServeDiscovery(request, response, *target)) return;
  const std::string_view rest = target->rest;
  if (rest == "mcp") return ServeMcp(request, response, *target);
  if (rest == "token") return Token(request, response);
  if (rest == "register") return Register(request, response);
  if (rest == "authorize" || rest == "oauth/complete") return http::WritePlainError(response, 503, kUnavailableText);
  if (rest.starts_with("public/")) {
    return server_.ServeSiteFile(request, response, "public", rest.substr(std::string_view("public/").size()));
  }
  std::string path;
  if (http::Handler* handler = Delegate(rest, path)) {
    // The handler must see the path without the device prefix, as if the request had reached it
    // directly.
    request.path = std::move(path);
    return handler->Serve(request, response);
  }
  http::WritePlainError(response, 404, http::kNotFoundText);
}

// Keeps the documents of the latest base URL only; a new device id or tunnel host changes that URL
// and so leads to a new pair. The shared pointer keeps a replaced pair alive for a request that is
// still writing it.
std::shared_ptr<const DeviceRoute::Documents> DeviceRoute::DocumentsFor(const std::string& base_url) {
  {
    // The lock is released before the documents are built, so encoding holds up no other request.
    // Two threads may then build the same pair; the later one is stored and both are equal.
    MutexLock hold(documents_lock_);
    if (documents_ && documents_->base_url == base_url) return documents_;
  }
  auto made = std::make_shared<const Documents>(
      Documents{base_url, Dump(ProtectedResourceMetadata(base_url)), Dump(AuthorizationServerMetadata(base_url))});
  MutexLock hold(documents_lock_);
  documents_ = made;
  return made;
}

// Concurrent first callers wait for the one that encodes and then see its result, so the returned
// reference is read without a lock.
const std::optional<std::string>& DeviceRoute::KeySetText() {
  // The key never changes for the life of the route: encoded once.
  std::call_once(key_set_once_, [this] {
    const auto& key = signing_key_.Get();
    if (!key) return;
    Json key_set = Json::object();
    // The standard form is a set, so the single key still goes into a list.
    key_set["keys"] = Json::array({RsaPublicJwk(*key)});
    key_set_text_ = Dump(key_set);
  });
  return key_set_text_;
}

// Returns true once a reply has been written, which tells Serve to stop. False means the path is
// no discovery document and the response is untouched.
bool DeviceRoute::ServeDiscovery(const http::Request& request, http::ResponseWriter& response, const Target& target) {
  const Discovery discovery = DiscoveryOf(target.rest);
  if (discovery == Discovery::kNone) return false;
  // Set before the method is examined, so that the 405 and 500 replies carry these headers too and
  // a browser client can read them.
  WriteDiscoveryCors(response);
  // A browser's preflight request needs only the headers, so the reply has no body.
  if (request.method == "OPTIONS") {
    response.WriteHead(204);
    return true;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    http::WritePlainError(response, 405, http::kMethodNotAllowedText);
    return true;
  }
  switch (discovery) {
    case Discovery::kResource:
      WriteJsonText(response, DocumentsFor(target.base_url)->resource);
      break;
    case Discovery::kAuthorization:
      WriteJsonText(response, DocumentsFor(target.base_url)->authorization);
      break;
    case Discovery::kKeySet: {
      const std::optional<std::string>& key_set = KeySetText();
      if (!key_set) {
        http::WritePlainError(response, 500, "jwks no disponible");
        break;
      }
      WriteJsonText(response, *key_set);
      break;
    }
    // Handled by the return above; the case is here so that the switch names every value.
    case Discovery::kNone:
      break;
  }
  return true;
}

// The request reaches the MCP handler only after its bearer has been accepted; otherwise its path
// stays unchanged and the challenge is the whole reply.
void DeviceRoute::ServeMcp(http::Request& request, http::ResponseWriter& response, const Target& target) {
  if (!DeviceBearerAllowed(request.headers.Get("Authorization"), target.access_token)) {
    return WriteBearerChallenge(response, target.base_url);
  }
  request.path = "/mcp";
  server_.Mcp().Serve(request, response);
}

void DeviceRoute::Register(const http::Request& request, http::ResponseWriter& response) {
  if (request.method != "POST") return http::WritePlainError(response, 405, http::kMethodNotAllowedText);
  // A cut body is refused before decoding, since what arrived is not what the client sent.
  auto registration = request.body_cut ? std::nullopt : DecodeRegistration(request.body);
  if (!registration) return http::WritePlainError(response, 400, "registro invalido");
  const auto& uris = registration->redirect_uris;
  // The test for an empty list is needed because all_of is true for an empty range. One refused
  // address rejects the whole registration.
  if (uris.empty() ||
      !std::all_of(uris.begin(), uris.end(), [](const std::string& uri) { return RedirectAllowed(uri); })) {
    return http::WritePlainError(response, 400, "redirect_uri no permitido");
  }
  auto client_id = oauth_.RegisterClient(uris);
  if (!client_id) return http::WritePlainError(response, 500, "no se pudo registrar");
  Json answer = Json::object();
  answer["client_id"] = *client_id;
  answer["client_name"] = registration->client_name;
  answer["redirect_uris"] = uris;
  // Matches the server metadata: the answer holds no client secret, and the client is not to send
  // one.
  answer["token_endpoint_auth_method"] = "none";
  answer["grant_types"] = List("authorization_code");
  answer["response_types"] = List("code");
  http::WriteJSON(response, 201, answer);
}

void DeviceRoute::Token(const http::Request& request, http::ResponseWriter& response) {
  if (request.method != "POST") return http::WritePlainError(response, 405, http::kMethodNotAllowedText);
  std::optional<std::map<std::string, std::string>> form;
  const std::string_view type = request.headers.Get("Content-Type");
  // Parameters after ";" are dropped and case is ignored, so "Application/X-WWW-Form-Urlencoded;
  // charset=utf-8" counts as a form. Without a ";" find gives npos and substr keeps the whole
  // value.
  const bool form_body = AsciiLower(TrimView(type.substr(0, type.find(';')))) == "application/x-www-form-urlencoded";
  if (request.body_cut) {
    form = std::nullopt;
  } else if (form_body) {
    form = ParseForm(request.body);
  } else {
    // The empty form still goes to the exchange, so the reply is the exchange's own and not the
    // 400 for an unreadable form.
    form.emplace();  // a body of another type holds no form fields
  }
  if (!form) return http::WritePlainError(response, 400, "token invalido");
  const TokenAnswer answer = oauth_.ExchangeToken(*form);
  if (answer.status != 200) return http::WritePlainError(response, answer.status, answer.error);
  // The reply contains a token, which no cache on the way may keep.
  response.Header().Set("Cache-Control", "no-store");
  Json token = Json::object();
  token["access_token"] = answer.access_token;
  token["token_type"] = "Bearer";
  http::WriteJSON(response, 200, token);
}

}  // namespace nexadel::deviceroute
