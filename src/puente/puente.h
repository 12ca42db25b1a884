#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "cuenta/cuenta.h"

// The bridge: one outgoing WebSocket to the cloud MCP service that carries JSON-RPC
// messages for this computer's MCP handler, with its keep-alive, session renewal,
// reconnection and the state file "puente.json".
namespace nexadel::puente {

// What the MCP handler gives back for one message: the reply, or nothing for a
// notification.
struct Respuesta {
  std::string reply;
  bool no_reply = false;
};
// The MCP handler. `stop` fires when the connection that brought the message
// ends or the bridge stops, so that a long tool call can give up.
using Manejador = std::function<Respuesta(std::string_view mensaje, std::stop_token stop)>;
// Writes one finished log line.
using Registro = std::function<void(std::string_view line)>;

struct Opciones {
  std::shared_ptr<cuenta::Cliente> cuenta;  // also names the data folder
  Manejador manejar;
  std::string equipo;   // empty: NombreEquipo()
  std::string version;  // sent to the service
  Registro log;
};

// The bridge's times and the other values tests replace; the defaults are the
// program's.
struct Ajustes {
  Clock* clock = nullptr;  // null: the real clock
  Clock::Duration espera_candado = std::chrono::seconds(30);
  Clock::Duration espera_cuenta = std::chrono::seconds(15);
  Clock::Duration espera_conflicto = std::chrono::minutes(5);
  Clock::Duration backoff_inicial = std::chrono::seconds(1);
  Clock::Duration backoff_maximo = std::chrono::seconds(60);
  // A connection that lasted longer than this is retried after the initial back-off.
  Clock::Duration conexion_larga = std::chrono::seconds(60);
  Clock::Duration apertura = std::chrono::seconds(15);
  Clock::Duration escritura = std::chrono::seconds(15);
  Clock::Duration ping_cada = std::chrono::seconds(25);
  Clock::Duration pong_limite = std::chrono::seconds(10);
  std::chrono::seconds margen_renovacion{120};
  Clock::Duration renovacion_minima = std::chrono::seconds(5);
  Clock::Duration renovacion_sin_sesion = std::chrono::seconds(60);
  std::size_t max_mensaje = 1024 * 1024;
  std::size_t max_respuesta = 3 * 1024 * 1024 + 512;
  int ranuras = 16;
  // The random extra of a back-off: uniform between zero and `hasta`, both included.
  // Empty: the program's random source.
  std::function<Clock::Duration(Clock::Duration hasta)> azar;
  // A certificate authority trusted beside the system's roots (tests only).
  std::filesystem::path ca_extra;
  // Called when the reading of a connection pauses for a free request slot (tests only).
  std::function<void()> al_pausar_lectura;
};

// Runs the bridge until `stop` fires. Waits while another process of this data
// folder holds "puente.pid"; once it holds it, "puente.json" tells its state, and
// on the way out says "detenido" and "puente.pid" is removed.
void Correr(std::stop_token stop, const Opciones& opciones, const Ajustes& ajustes = {});

// The bridge run in a background task of its own (the serve mode's).
class Tarea {
 public:
  // Starts Correr at once.
  Tarea(Opciones opciones, Ajustes ajustes = {});
  // Detener with its default limit.
  ~Tarea();
  Tarea(const Tarea&) = delete;
  Tarea& operator=(const Tarea&) = delete;

  // Fires the stop signal and waits up to `limite` for the bridge to finish its
  // clean-up. True when it did; otherwise the task is left to end by itself.
  bool Detener(std::chrono::milliseconds limite = std::chrono::seconds(5));

 private:
  struct Estado;
  std::shared_ptr<Estado> estado_;
};

// This computer's name on the account: TORVANEL_EQUIPO, else the host name without
// one trailing ".local", else "pc".
std::string NombreEquipo();

// The content of "puente.json".
struct Estado {
  bool conectado = false;
  std::string equipo;
  std::string servidor;
  std::string desde;
  std::int64_t pid = 0;
  std::string detalle;
};

Result<Estado> LeerEstado(const std::filesystem::path& data_dir);

}  // namespace nexadel::puente
