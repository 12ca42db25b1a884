// The bridge to the cloud service: its envelopes and the answer to one "rpc".
//  - An envelope that decodes encodes to JSON that decodes to the same envelope.
//  - `atender`, with the real MCP handler behind it, answers with one JSON-RPC 2.0
//    object that carries the message's id (null for a parse error) or with nothing
//    for a notification; a reply above the size bound becomes an error.
// The first input byte picks the size bound (small or the real one); the rest is
// both the envelope text and the "rpc" message.
#include <cstdint>

#include "common/json.h"
#include "fuzz_support.h"
#include "mcp/dispatcher.h"
#include "mcp/protocol.h"
#include "puente/internos.h"

using namespace nexadel;
using namespace nexadel::puente;

namespace {

void CheckEnvelope(std::string_view text) {
  const auto sobre = DecodificarSobre(text);
  if (!sobre) return;
  const std::string encoded = CodificarSobre(*sobre);
  FUZZ_CHECK(ParseJson(encoded).has_value(), encoded);
  const auto again = DecodificarSobre(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(again->tipo == sobre->tipo && again->id == sobre->id && again->token == sobre->token &&
                 again->tenant == sobre->tenant && again->equipo == sobre->equipo && again->exp == sobre->exp &&
                 again->error == sobre->error,
             encoded);
  // A message of "null" is written as absent: either way the envelope has none.
  const bool no_message = sobre->mensaje.empty() || sobre->mensaje == "null";
  FUZZ_CHECK(again->mensaje == sobre->mensaje || (no_message && again->mensaje.empty()), encoded);
}

// The message's id as compact JSON text ("null" when absent), or nothing when the
// message is not an object whose "method", when present, is text or null (a null
// method reads as none, like any other null field of the bridge).
std::optional<std::string> MessageId(std::string_view message) {
  auto parsed = ParseJson(message);
  if (parsed && parsed->is_null()) return "null";
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto method = parsed->find("method");
  if (method != parsed->end() && !method->is_string() && !method->is_null()) return std::nullopt;
  auto id = parsed->find("id");
  return id == parsed->end() ? "null" : Dump(*id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mcp::Dispatcher dispatcher({}, {});
  static const mcp::Protocol protocol(dispatcher, "");
  static const Manejador manejar = [](std::string_view message, std::stop_token stop) {
    const mcp::HandleResult result = protocol.Handle(message, stop);
    return Respuesta{result.reply, result.no_reply};
  };
  if (size == 0) return 0;
  const std::size_t max_respuesta = (data[0] & 1) != 0 ? 3'146'240 : 96;
  const std::string_view message = fuzz::AsText(data + 1, size - 1);
  CheckEnvelope(message);

  const auto reply = atender(message, manejar, {}, max_respuesta);
  const auto id = MessageId(message);
  if (!reply) {
    FUZZ_CHECK(id.has_value(), message);
    return 0;
  }
  const std::string detail = std::string(message) + "\n=> " + *reply;
  auto parsed = ParseJson(*reply);
  FUZZ_CHECK(parsed && parsed->is_object() && parsed->value("jsonrpc", "") == "2.0", detail);
  FUZZ_CHECK(parsed->contains("result") != parsed->contains("error"), detail);
  FUZZ_CHECK(parsed->contains("id"), detail);
  const std::string reply_id = Dump((*parsed)["id"]);
  if (!id) {
    FUZZ_CHECK(reply_id == "null" && (*parsed)["error"]["code"] == -32700, detail);
    return 0;
  }
  FUZZ_CHECK(reply_id == *id, detail);
  FUZZ_CHECK(reply->size() <= max_respuesta || parsed->contains("error"), detail);
  return 0;
}
