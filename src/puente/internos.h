// The bridge's inner pieces, open to its own files and to tests.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "puente/puente.h"
#include "wsclient/ws_client.h"

namespace nexadel::puente {

// One WebSocket message in either direction.
struct Sobre {
  std::string tipo;
  std::string id;
  std::string mensaje;  // raw JSON text; empty when absent
  std::string token;
  std::string tenant;
  std::string equipo;
  std::int64_t exp = 0;
  std::string error;
};

// Compact JSON with the members in declared order, empty ones left out.
std::string CodificarSobre(const Sobre& sobre);
// Nothing when the text is not a JSON object whose members have the envelope's types.
std::optional<Sobre> DecodificarSobre(std::string_view text);

// The fixed error texts that end one connection.
inline constexpr std::string_view kConflictoDeNombre = "otra computadora con el mismo nombre se conectó a tu cuenta";

// wss://<cloud>/puente?equipo=<name> from MCPURL().
std::string urlPuente(std::string_view equipo);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}; `id` is raw JSON.
std::string rpcError(std::string_view id, int code, std::string_view message);

// True for a "ping" request, whose answer never blocks.
bool esPing(std::string_view mensaje);

// The reply to one "rpc" message, or nothing for a notification.
std::optional<std::string> atender(std::string_view mensaje, const Manejador& manejar, std::stop_token stop,
                                   std::size_t max_respuesta);

// "puente.pid": the release function when this process now holds it; otherwise the
// process id of the live holder.
struct Candado {
  std::function<void()> liberar;  // empty while another process holds it
  int pid_dueno = 0;
};
Candado tomarCandado(const std::filesystem::path& data_dir);

// Writes "puente.json" (errors are ignored).
void estado(const std::filesystem::path& data_dir, Clock& clock, const std::string& equipo, bool conectado,
            const std::string& detalle);

// Everything one run of the bridge shares.
struct Contexto {
  const Opciones& opciones;
  const Ajustes& ajustes;
  Clock& clock;
  std::string equipo;
  void Log(const std::string& line) const;
  std::filesystem::path DataDir() const { return opciones.cuenta->DataDir(); }
};

// One connection, from the token to the end of its last task.
Result<void> unaVez(std::stop_token stop, const Contexto& contexto);

// The keep-alive and renewal task of one connection. `lectura_pausada` tells when
// the reading waits for a free request slot (no pong can be read meanwhile).
void mantener(wsclient::Connection& conexion, std::stop_token stop, const Contexto& contexto,
              const std::atomic<bool>& lectura_pausada);

namespace detail {
// Correr with another way of running one connection (tests of the loop's waits).
using UnaVezFn = std::function<Result<void>(std::stop_token stop, const Contexto& contexto)>;
void CorrerCon(std::stop_token stop, const Opciones& opciones, const Ajustes& ajustes, const UnaVezFn& una_vez);
}  // namespace detail

}  // namespace nexadel::puente
