#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "common/error.h"
#include "config/app_config.h"
#include "mcp/protocol.h"
#include "puente/puente.h"

namespace nexadel::app {

// The bridge's settings, shared by the serve mode and the `puente` command: an
// account client on the data folder, the protocol's Handle, the computer's own
// name, the installed version ("dev" when none) and the process log.
puente::Opciones BridgeOptions(const config::AppConfig& config, const mcp::Protocol& protocol);

// The serve mode's bridge: started in a task of its own. On the way out, call
// `Detener()` on it: it fires the stop signal and waits up to 5 seconds, so that
// "puente.json" says "detenido" and "puente.pid" is gone before the process ends.
std::unique_ptr<puente::Tarea> StartBridge(const config::AppConfig& config, const mcp::Protocol& protocol);

using CommandResult = Result<void>;

// The account commands; `out` is standard output, `err` standard error.
CommandResult RunLogin(bool without_browser, std::ostream& out);
CommandResult RunLogout(std::ostream& out);
CommandResult RunEstado(std::ostream& out);
CommandResult RunPuente(std::ostream& err);

}  // namespace nexadel::app
