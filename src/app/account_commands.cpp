/*
 * Signs this computer in and out of an account, reports its state, and assembles the bridge that
 * passes cloud messages to the local MCP protocol. Login, logout and the state report each load
 * the configuration and build their own account client on its data folder, so what carries over
 * from one command to the next is kept there rather than in memory. The bridge runs either as a
 * background task or in the foreground command, and both take their settings from the same
 * function. The commands return an error only when they cannot do their work; being disconnected
 * counts as a normal answer.
 */
#include "app/account_commands.h"

#include "app/wire.h"
#include "build_settings.h"
#include "common/file_tree.h"
#include "common/installed_version.h"
#include "common/log.h"
#include "common/time_text.h"
#include "cuenta/cuenta.h"
#include "plantillas/quote.h"
#include "platform/stop_signal.h"

namespace nexadel::app {
namespace {

std::string AccountPageURL() {
  // A configured page address wins; otherwise the page is "/account" under the sign-in address.
  if (!settings::kAccountPageURL.empty()) return std::string(settings::kAccountPageURL);
  return std::string(settings::kAuthURL) + "/account";
}

std::shared_ptr<cuenta::Cliente> AccountClient(const config::AppConfig& config) {
  return std::make_shared<cuenta::Cliente>(config.DataDirectory);
}

// The bridge's one meeting point with the protocol.
puente::Manejador HandleOf(const mcp::Protocol& protocol) {
  // The protocol is captured by reference, so it must outlive every bridge built from these
  // options.
  return [&protocol](std::string_view message, std::stop_token stop) {
    mcp::HandleResult result = protocol.Handle(message, std::move(stop));
    return puente::Respuesta{std::move(result.reply), result.no_reply};
  };
}

std::string LocalMinutes(const std::string& rfc3339) {
  auto moment = ParseRfc3339(rfc3339);
  // Text that does not parse as a timestamp is shown as it came, so a bad date never fails the
  // report.
  return moment ? FormatLocalMinutes(*moment) : rfc3339;
}

}  // namespace

puente::Opciones BridgeOptions(const config::AppConfig& config, const mcp::Protocol& protocol) {
  std::string version = InstalledVersion(config.DataDirectory);
  if (version.empty()) version = "dev";
  return puente::Opciones{
      .cuenta = AccountClient(config),
      .manejar = HandleOf(protocol),
      .equipo = "",
      .version = std::move(version),
      .log = [](std::string_view line) { LogLine(line); },
  };
}

std::unique_ptr<puente::Tarea> StartBridge(const config::AppConfig& config, const mcp::Protocol& protocol) {
  // The task's handler refers to `protocol`, so the caller must destroy the task before the
  // protocol.
  return std::make_unique<puente::Tarea>(BridgeOptions(config, protocol));
}

CommandResult RunLogin(bool without_browser, std::ostream& out) {
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  std::stop_source interrupted;
  // Declared after `interrupted`, so it is destroyed first: its callback holds a reference to that
  // stop source.
  auto watch = platform::WatchStopSignals([&interrupted] { interrupted.request_stop(); });
  if (!watch) return std::unexpected(watch.error());
  cuenta::Cliente client(config->DataDirectory);
  // Without a browser, Login receives an empty function rather than one that does nothing.
  const cuenta::AbrirFn open_browser = without_browser ? cuenta::AbrirFn() : cuenta::AbrirFn(cuenta::AbrirNavegador);
  auto session = client.Login(interrupted.get_token(), out, open_browser);
  if (!session) return std::unexpected(session.error());
  out << "\nListo ✅ Esta computadora quedó conectada a la cuenta " << session->correo << ".\n"
      << "El MCP local se conecta solo a " << cuenta::MCPURL()
      << " mientras esté abierto; no tienes que recordar nada.\n";
  out.flush();
  return {};
}

CommandResult RunLogout(std::ostream& out) {
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  cuenta::Cliente client(config->DataDirectory);
  auto result = client.Logout({});
  // Only "not connected" gets its own answer. Any other failure still reports the computer as
  // disconnected, adds a notice with the account page, and ends in success.
  if (!result && result.error().Is(cuenta::kNoConectada)) {
    out << "Esta computadora no estaba conectada a ninguna cuenta.\n";
  } else {
    out << "Listo. Esta computadora ya no está conectada a tu cuenta de Torvanel.\n";
    if (!result) {
      out << "(Aviso: no se pudo avisar al servidor: " << result.error().text()
          << ". Puedes cerrar la sesión también desde " << AccountPageURL() << ")\n";
    }
  }
  out.flush();
  return {};
}

CommandResult RunEstado(std::ostream& out) {
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  cuenta::Cliente client(config->DataDirectory);
  auto session = client.Leer();
  // Any failed read is reported as not connected, and the command still succeeds.
  if (!session) {
    out << "Cuenta: no conectada. Ejecuta 'nexadel login' para conectar esta computadora.\n";
    out.flush();
    return {};
  }
  out << "Cuenta: " << session->correo << " (espacio " << session->tenant << ")\n";
  out << "Conectada desde: " << LocalMinutes(session->desde) << "\n";
  // Seconds left on the client's own clock: expiry 1000 at time 940 leaves 60, while at time 1000
  // it leaves 0 and takes the renewal message.
  const std::int64_t left = session->expira - UnixSeconds(client.clock().WallNow());
  if (left <= 0) {
    out << "Acceso: se renovará solo en la próxima conexión\n";
  } else {
    out << "Acceso vigente por " << FormatSecondsDuration(left) << " (se renueva solo)\n";
  }
  out << "Archivo de sesión: " << client.Archivo().string() << " (solo tu usuario puede leerlo)\n";
  // This reads the state recorded in the data folder; the command neither opens nor contacts the
  // bridge itself.
  auto bridge = puente::LeerEstado(config->DataDirectory);
  if (!bridge) {
    out << "Puente con " << cuenta::MCPHost()
        << ": aún no se ha abierto (abre el MCP local o ejecuta 'nexadel puente').\n";
  } else if (bridge->conectado && bridge->pid > 0) {
    // A record marked connected but with a pid of 0 does not get here; it is shown as disconnected
    // with its detail.
    out << "Puente con " << bridge->servidor << ": conectado como " << plantillas::QuoteGo(bridge->equipo) << " desde "
        << LocalMinutes(bridge->desde) << "\n";
  } else {
    out << "Puente con " << cuenta::MCPHost() << ": desconectado (" << bridge->detalle << ")\n";
  }
  out.flush();
  return {};
}

CommandResult RunPuente(std::ostream& err) {
  auto stack = Wire(false);
  if (!stack) return std::unexpected(stack.error());
  std::stop_source interrupted;
  auto watch = platform::WatchStopSignals([&interrupted] { interrupted.request_stop(); });
  if (!watch) return std::unexpected(watch.error());
  // One write for the whole line: the code index's thread may be logging already.
  err << ("Puente con " + cuenta::MCPURL() + " abierto. Ctrl+C para cerrar.\n");
  err.flush();
  // `stack` must stay alive through this call, because the options refer to its protocol. Ctrl+C
  // reaches the bridge through the stop token.
  puente::Correr(interrupted.get_token(), BridgeOptions((*stack)->config(), (*stack)->protocol()));
  return {};
}

}  // namespace nexadel::app
