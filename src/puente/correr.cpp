#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "common/time_text.h"
#include "plantillas/quote.h"
#include "puente/internos.h"

namespace nexadel::puente {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoBienvenida = "el servidor no dio la bienvenida";

std::string PlatformKey() { return std::string(settings::kTargetOS) + "-" + std::string(settings::kTargetArch); }

Clock::Duration RandomUpTo(Clock::Duration limit) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<Clock::Duration::rep> pick(0, limit.count());
  return Clock::Duration(pick(engine));
}

// "1s", "32s", "1m0s": the back-off in whole seconds.
std::string BackoffText(Clock::Duration backoff) {
  return FormatSecondsDuration(std::chrono::round<std::chrono::seconds>(backoff).count());
}

// The request slots of one connection: a fixed set of workers, each answering one
// "rpc" at a time. The reading task hands a message over only when a worker is
// free, so that a full set pauses the reading. One waiting worker is woken per
// message, and the reading task only when a slot frees: waking every worker for
// each message cost dozens of system calls per request.
class Ranuras {
 public:
  Ranuras(int count, std::function<void(Sobre)> work, std::stop_token stop) : work_(std::move(work)), stop_(stop) {
    free_ = count;
    for (int i = 0; i < count; ++i) workers_.emplace_back([this] { serve(); });
  }

  ~Ranuras() { Cerrar(); }

  // True while a slot is free. Only the reading task takes slots, so a free one
  // stays free until it hands something over.
  bool HayLibre() {
    std::lock_guard lock(mutex_);
    return free_ > 0;
  }

  // Waits for a free slot and hands the message over. False when `stop` fired first.
  bool Entregar(Sobre sobre, std::atomic<bool>& paused, const std::function<void()>& on_pause) {
    std::unique_lock lock(mutex_);
    if (free_ == 0) {
      paused = true;
      if (on_pause) on_pause();
      slot_freed_.wait(lock, stop_, [&] { return free_ > 0; });
      paused = false;
      if (free_ == 0) return false;
    }
    --free_;
    jobs_.push_back(std::move(sobre));
    job_added_.notify_one();
    return true;
  }

  // Lets the running requests finish and ends the workers; messages not yet
  // started are dropped (their connection is gone).
  void Cerrar() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      jobs_.clear();
      job_added_.notify_all();
      slot_freed_.notify_all();
    }
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  void serve() {
    for (;;) {
      Sobre job;
      {
        std::unique_lock lock(mutex_);
        job_added_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      work_(std::move(job));
      std::lock_guard lock(mutex_);
      ++free_;
      slot_freed_.notify_one();
    }
  }

  std::function<void(Sobre)> work_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable job_added_;       // the workers wait here
  std::condition_variable_any slot_freed_;  // the reading task waits here, with the stop token
  int free_ = 0;
  bool closing_ = false;
  std::deque<Sobre> jobs_;
  std::vector<std::thread> workers_;
};

void Enviar(wsclient::Connection& conexion, const Sobre& sobre, const Contexto& contexto, std::stop_token stop) {
  // A failed send is not reported further: the reading notices a broken connection.
  (void)conexion.Write(CodificarSobre(sobre), contexto.ajustes.escritura, std::move(stop));
}

Error Falla(std::string_view text) { return MakeError(ErrorKind::kUnavailable, std::string(text)); }

// A close with status 4000: another computer took this name.
const ErrorTag kConflicto{};

Error Conflicto() {
  Error error = Falla(kConflictoDeNombre);
  error.tag = &kConflicto;
  return error;
}

}  // namespace

void Contexto::Log(const std::string& line) const {
  if (opciones.log) opciones.log(line);
}

Result<void> unaVez(std::stop_token stop, const Contexto& contexto) {
  cuenta::Cliente& cuenta = *contexto.opciones.cuenta;
  auto token = cuenta.Token(stop);
  if (!token) return std::unexpected(token.error());

  wsclient::OpenOptions open;
  open.url = urlPuente(contexto.equipo);
  open.headers = {{"Authorization", "Bearer " + *token},
                  {"X-Torvanel-Version", contexto.opciones.version},
                  {"X-Torvanel-SO", PlatformKey()}};
  open.handshake_timeout = contexto.ajustes.apertura;
  open.max_message_bytes = contexto.ajustes.max_mensaje;
  open.extra_ca_file = contexto.ajustes.ca_extra;
  open.clock = &contexto.clock;
  open.stop = stop;
  auto opened = wsclient::Open(open);
  if (!opened) {
    if (opened.error().http_status == 401) {
      if (auto renewed = cuenta.Refrescar(stop); !renewed) return std::unexpected(renewed.error());
      return std::unexpected(Falla("token rechazado; renovado"));
    }
    if (opened.error().http_status == 403) {
      return std::unexpected(Falla("el servidor rechazó el puente (403): vuelve a ejecutar 'nexadel login'"));
    }
    return std::unexpected(opened.error().error);
  }
  // Destroyed last: drops the connection once every task below has ended.
  std::unique_ptr<wsclient::Connection> conexion = std::move(*opened);

  std::stop_source de_conexion;
  std::stop_callback propagate(stop, [&] { de_conexion.request_stop(); });

  auto first = conexion->Read(de_conexion.get_token());
  std::optional<Sobre> bienvenida = first ? DecodificarSobre(*first) : std::nullopt;
  if (!bienvenida || bienvenida->tipo != "bienvenida") {
    if (stop.stop_requested()) return {};
    return std::unexpected(Falla(kNoBienvenida));
  }
  contexto.Log("puente conectado a " + cuenta::MCPURL() + " como " + plantillas::QuoteGo(bienvenida->equipo));
  estado(contexto.DataDir(), contexto.clock, contexto.equipo, true, "");

  std::atomic<bool> lectura_pausada{false};
  std::thread keep_alive([&] { mantener(*conexion, de_conexion.get_token(), contexto, lectura_pausada); });
  {
    // The "rpc_resp" for one "rpc"; nothing for a notification.
    const auto respuesta = [&](Sobre rpc) -> std::optional<Sobre> {
      auto reply =
          atender(rpc.mensaje, contexto.opciones.manejar, de_conexion.get_token(), contexto.ajustes.max_respuesta);
      if (!reply) return std::nullopt;
      return Sobre{.tipo = "rpc_resp", .id = std::move(rpc.id), .mensaje = std::move(*reply)};
    };
    const auto responder = [&](Sobre rpc) {
      if (auto sobre = respuesta(std::move(rpc))) Enviar(*conexion, *sobre, contexto, de_conexion.get_token());
    };
    Ranuras ranuras(contexto.ajustes.ranuras, responder, de_conexion.get_token());
    // While a slot is free, a ping is answered on the connection's own thread: it
    // never blocks, and the hand-overs to a task and back cost far more than it.
    const wsclient::Answerer ping_a_la_vez = [&](std::string_view message, std::string& reply) {
      if (message.find("\"ping\"") == std::string_view::npos) return false;
      auto sobre = DecodificarSobre(message);
      if (!sobre || sobre->tipo != "rpc" || !esPing(sobre->mensaje) || !ranuras.HayLibre()) return false;
      if (auto answer = respuesta(std::move(*sobre))) reply = CodificarSobre(*answer);
      return true;
    };
    for (;;) {
      auto message = conexion->Read(de_conexion.get_token(), ping_a_la_vez);
      if (!message) break;
      auto sobre = DecodificarSobre(*message);
      if (!sobre) continue;
      if (sobre->tipo == "rpc") {
        // A ping never blocks: handing it to a worker would cost more than answering
        // it. It takes the free slot for the time of its answer, so that no more than
        // the slots' number of requests are ever being answered.
        if (esPing(sobre->mensaje) && ranuras.HayLibre()) {
          responder(std::move(*sobre));
          continue;
        }
        if (!ranuras.Entregar(std::move(*sobre), lectura_pausada, contexto.ajustes.al_pausar_lectura)) break;
      } else if (sobre->tipo == "error") {
        contexto.Log("puente: el servidor dijo: " + sobre->error);
      }
    }
    de_conexion.request_stop();
    keep_alive.join();
  }  // the request tasks have ended here

  switch (conexion->CloseCode()) {
    case 4000:
      return std::unexpected(Conflicto());
    case 4401:
      (void)cuenta.Refrescar(stop);
      return std::unexpected(Falla("el servidor pidió token nuevo"));
    default:
      break;
  }
  if (stop.stop_requested()) return {};
  return std::unexpected(Falla("se cerró la conexión con el servidor"));
}

void mantener(wsclient::Connection& conexion, std::stop_token stop, const Contexto& contexto,
              const std::atomic<bool>& lectura_pausada) {
  const Ajustes& ajustes = contexto.ajustes;
  Clock& clock = contexto.clock;
  cuenta::Cliente& cuenta = *contexto.opciones.cuenta;
  Clock::TimePoint next_tick = clock.Now() + ajustes.ping_cada;
  for (;;) {
    Clock::Duration until_renewal = ajustes.renovacion_sin_sesion;
    if (auto session = cuenta.Leer()) {
      const auto expires = std::chrono::seconds(session->expira - UnixSeconds(clock.WallNow()));
      until_renewal = std::max<Clock::Duration>(expires - ajustes.margen_renovacion, ajustes.renovacion_minima);
    }
    const Clock::TimePoint renew_at = clock.Now() + until_renewal;
    bool renew = false;
    while (!renew) {
      if (!clock.SleepUntil(std::min(next_tick, renew_at), stop)) return;
      const Clock::TimePoint now = clock.Now();
      if (now < next_tick) {
        renew = true;
        break;
      }
      // The tick; the ones missed while it was handled are dropped.
      next_tick += ajustes.ping_cada * ((now - next_tick) / ajustes.ping_cada + 1);
      auto session = cuenta.Leer();
      if (!session && session.error().Is(cuenta::kNoConectada)) {
        contexto.Log("puente: se cerró la sesión en esta computadora");
        conexion.Close(1000, "sesión cerrada");
        return;
      }
      // While every request slot is busy nothing reads, so no pong could arrive: the
      // replies' write limit watches the connection meanwhile.
      if (lectura_pausada) continue;
      auto pong = conexion.Ping(ajustes.pong_limite, stop);
      if (stop.stop_requested()) return;
      if (!pong) {
        conexion.Close(1001, "sin respuesta al ping");
        return;
      }
    }
    auto renewed = cuenta.Refrescar(stop);
    if (stop.stop_requested()) return;
    if (!renewed) {
      contexto.Log("puente: no se pudo renovar la sesión: " + renewed.error().text());
      if (renewed.error().Is(cuenta::kSesionVencida) || renewed.error().Is(cuenta::kNoConectada)) {
        conexion.Close(1000, "sesión vencida");
        return;
      }
      continue;
    }
    Enviar(conexion, Sobre{.tipo = "renovar", .token = renewed->access_token}, contexto, stop);
  }
}

namespace detail {

void CorrerCon(std::stop_token stop, const Opciones& opciones, const Ajustes& ajustes, const UnaVezFn& una_vez) {
  Contexto contexto{opciones, ajustes, ajustes.clock != nullptr ? *ajustes.clock : RealClock(),
                    opciones.equipo.empty() ? NombreEquipo() : opciones.equipo};
  Clock& clock = contexto.clock;
  const auto data_dir = contexto.DataDir();

  Candado candado = tomarCandado(data_dir);
  for (bool told = false; !candado.liberar; candado = tomarCandado(data_dir)) {
    if (!told) {
      contexto.Log("puente: ya está abierto en otro proceso de esta computadora (pid " +
                   std::to_string(candado.pid_dueno) + "); este espera");
      told = true;
    }
    if (!clock.SleepFor(ajustes.espera_candado, stop)) return;
  }
  struct AlSalir {
    const Contexto& contexto;
    std::function<void()> liberar;
    ~AlSalir() {
      estado(contexto.DataDir(), contexto.clock, contexto.equipo, false, "detenido");
      liberar();
    }
  } al_salir{contexto, std::move(candado.liberar)};

  Clock::Duration backoff = ajustes.backoff_inicial;
  bool account_problem_logged = false;
  while (!stop.stop_requested()) {
    const Clock::TimePoint started = clock.Now();
    auto result = una_vez(stop, contexto);
    if (stop.stop_requested()) break;
    if (!result && (result.error().Is(cuenta::kNoConectada) || result.error().Is(cuenta::kSesionVencida))) {
      if (!account_problem_logged) contexto.Log("puente: " + result.error().text());
      estado(data_dir, clock, contexto.equipo, false, result.error().text());
      if (!clock.SleepFor(ajustes.espera_cuenta, stop)) break;
      account_problem_logged = true;
      continue;
    }
    if (!result && result.error().Is(kConflicto)) {
      contexto.Log("puente: " + result.error().text() +
                   "; reintento en 5 minutos (usa TORVANEL_EQUIPO para darle otro nombre)");
      estado(data_dir, clock, contexto.equipo, false, result.error().text());
      if (!clock.SleepFor(ajustes.espera_conflicto, stop)) break;
      continue;
    }
    if (!result) {
      contexto.Log("puente: " + result.error().text() + " (reintento en " + BackoffText(backoff) + ")");
      estado(data_dir, clock, contexto.equipo, false, result.error().text());
    }
    const Clock::Duration base = clock.Now() - started > ajustes.conexion_larga ? ajustes.backoff_inicial : backoff;
    const Clock::Duration extra = ajustes.azar ? ajustes.azar(base / 2) : RandomUpTo(base / 2);
    if (!clock.SleepFor(base + extra, stop)) break;
    backoff = std::min(base * 2, ajustes.backoff_maximo);
    account_problem_logged = false;
  }
}

}  // namespace detail

void Correr(std::stop_token stop, const Opciones& opciones, const Ajustes& ajustes) {
  detail::CorrerCon(stop, opciones, ajustes, unaVez);
}

struct Tarea::Estado {
  Opciones opciones;
  Ajustes ajustes;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
};

Tarea::Tarea(Opciones opciones, Ajustes ajustes) : estado_(std::make_shared<Estado>()) {
  estado_->opciones = std::move(opciones);
  estado_->ajustes = std::move(ajustes);
  // The thread owns a share of the state, so that it may outlive this object when
  // Detener gives up waiting.
  std::thread([state = estado_] {
    Correr(state->stop.get_token(), state->opciones, state->ajustes);
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finished_changed.notify_all();
  }).detach();
}

Tarea::~Tarea() { Detener(); }

bool Tarea::Detener(std::chrono::milliseconds limite) {
  estado_->stop.request_stop();
  std::unique_lock lock(estado_->mutex);
  return estado_->finished_changed.wait_for(lock, limite, [&] { return estado_->finished; });
}

}  // namespace nexadel::puente
