/*
 * Converts the bridge's envelopes to and from JSON text and answers the JSON-RPC messages they
 * carry. The inner message and the request id stay raw JSON text throughout, so they are handed on
 * as they were written. atender checks a message's method against a fixed list before the handler
 * runs, and turns refusals and oversized replies into JSON-RPC errors built by rpcError. No state
 * is kept between calls.
 */
#include <array>

#include "common/json.h"
#include "httpclient/http_client.h"
#include "puente/internos.h"

namespace nexadel::puente {
namespace {

std::string Quoted(std::string_view text) { return Dump(Json(std::string(text))); }

// The text of a raw JSON string value; nothing for any other value (null reads as empty).
std::optional<std::string> StringValue(const std::string& raw) {
  if (raw == "null") return std::string();
  return StringLiteralText(raw);
}

std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

constexpr std::array<std::string_view, 4> kMetodosPermitidos = {"initialize", "ping", "tools/list", "tools/call"};

}  // namespace

// Empty strings and a zero exp are left out, while tipo is written even when empty. mensaje goes
// in unquoted, so it must already be valid JSON.
std::string CodificarSobre(const Sobre& sobre) {
  std::string out = "{\"tipo\":" + Quoted(sobre.tipo);
  if (!sobre.id.empty()) out += ",\"id\":" + Quoted(sobre.id);
  if (!sobre.mensaje.empty()) out += ",\"mensaje\":" + sobre.mensaje;
  if (!sobre.token.empty()) out += ",\"token\":" + Quoted(sobre.token);
  if (!sobre.tenant.empty()) out += ",\"tenant\":" + Quoted(sobre.tenant);
  if (!sobre.equipo.empty()) out += ",\"equipo\":" + Quoted(sobre.equipo);
  if (sobre.exp != 0) out += ",\"exp\":" + std::to_string(sobre.exp);
  if (!sobre.error.empty()) out += ",\"error\":" + Quoted(sobre.error);
  return out + "}";
}

std::optional<Sobre> DecodificarSobre(std::string_view text) {
  auto members = RawMembers(text);
  if (!members) return std::nullopt;
  Sobre sobre;
  // A repeated key overwrites the earlier value and an unknown key is skipped, but one known key
  // of the wrong type rejects the whole envelope.
  for (const auto& [key, raw] : *members) {
    std::string* field = nullptr;
    if (key == "tipo") field = &sobre.tipo;
    else if (key == "id") field = &sobre.id;
    else if (key == "token") field = &sobre.token;
    else if (key == "tenant") field = &sobre.tenant;
    else if (key == "equipo") field = &sobre.equipo;
    else if (key == "error") field = &sobre.error;
    if (field != nullptr) {
      auto value = StringValue(raw);
      if (!value) return std::nullopt;
      *field = std::move(*value);
    } else if (key == "mensaje") {
      // Unlike the string fields, a null here is kept as the text "null", not as empty, so it
      // survives being encoded again.
      sobre.mensaje = raw;
    } else if (key == "exp") {
      if (raw == "null") continue;
      auto parsed = ParseJson(raw);
      // 1.5 and "12" are both refused: only a JSON integer counts.
      if (!parsed || !parsed->is_number_integer()) return std::nullopt;
      sobre.exp = parsed->get<std::int64_t>();
    }
  }
  return sobre;
}

std::string urlPuente(std::string_view equipo) {
  std::string url = ReplaceFirst(ReplaceFirst(cuenta::MCPURL(), "https://", "wss://"), "http://", "ws://");
  return url + "/puente?equipo=" + httpclient::QueryEscape(equipo);
}

// `id` is pasted in as raw JSON: 7 gives "id":7, and a string id must bring its own quotes.
std::string rpcError(std::string_view id, int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + Quoted(message) + "}}";
}

bool esPing(std::string_view mensaje) {
  auto members = RawMembers(mensaje);
  if (!members) return false;
  // The last "method" counts, as it does for the reply.
  bool ping = false;
  for (const auto& [key, raw] : *members) {
    if (key == "method") ping = raw == "\"ping\"";
  }
  return ping;
}

std::optional<std::string> atender(std::string_view mensaje, const Manejador& manejar, std::stop_token stop,
                                   std::size_t max_respuesta) {
  std::string id = "null";
  std::string method;
  // A message that is JSON null is answered as one without a method; the parser
  // alone says what is null, and only messages that are no object ask it.
  auto members = RawMembers(mensaje);
  if (!members) {
    auto value = ParseJson(mensaje);
    // An array or a number ends here; a bare null goes on with an empty method and is refused
    // below with -32601.
    if (!value || !value->is_null()) return rpcError("null", -32700, "parse error");
  } else {
    for (const auto& [key, raw] : *members) {
      if (key == "id") {
        id = raw;
      } else if (key == "method") {
        auto value = StringValue(raw);
        if (!value) return rpcError("null", -32700, "parse error");
        method = std::move(*value);
      }
    }
  }
  bool permitido = false;
  for (const std::string_view allowed : kMetodosPermitidos) permitido = permitido || method == allowed;
  // A missing or null method leaves `method` empty, which matches no entry, so the handler never
  // sees it.
  if (!permitido) return rpcError(id, -32601, "método no permitido por el puente: " + method);

  Respuesta respuesta = manejar(mensaje, std::move(stop));
  if (respuesta.no_reply) return std::nullopt;
  // The limit counts bytes of the whole reply, and a reply of exactly that size passes. The error
  // keeps the request's id so that the caller can still match it.
  if (respuesta.reply.size() > max_respuesta) {
    return rpcError(id, -32000, "la respuesta de tu computadora es demasiado grande (máx. 3 MiB)");
  }
  return std::move(respuesta.reply);
}

}  // namespace nexadel::puente
