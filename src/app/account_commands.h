#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>

#include "config/app_config.h"
#include "mcp/protocol.h"
#include "puente/puente.h"

namespace nexadel::app {

// The bridge's settings, shared by the serve mode and the `puente` command: an
// account client on the data folder, the protocol's Handle, the computer's own
// name, the installed version ("dev" when none) and the process log.
puente::Opciones bridgeOptions(const config::AppConfig& config, const mcp::Protocol& protocol);

// The serve mode's bridge: started in a task of its own. On the way out, call
// `Detener()` on it: it fires the stop signal and waits up to 5 seconds, so that
// "puente.json" says "detenido" and "puente.pid" is gone before the process ends.
std::unique_ptr<puente::Tarea> StartBridge(const config::AppConfig& config, const mcp::Protocol& protocol);

using CommandResult = std::expected<void, std::string>;

// The account commands; `out` is standard output, `err` standard error.
CommandResult runLogin(bool without_browser, std::ostream& out);
CommandResult runLogout(std::ostream& out);
CommandResult runEstado(std::ostream& out);
CommandResult runPuente(std::ostream& err);

}  // namespace nexadel::app
