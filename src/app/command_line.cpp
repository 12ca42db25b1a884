#include "app/command_line.h"

#include <functional>

#include "app/account_commands.h"
#include "app/wire.h"
#include "build_settings.h"
#include "common/file_tree.h"
#include "config/app_config.h"
#include "install/installer.h"
#include "mcp/stdio_server.h"
#include "platform/system.h"

namespace nexadel::app {
namespace {

// The host of a base URL such as "https://host:port/path".
std::string_view HostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return url;
}

// MCP over standard input and output until the input ends. When the program is
// asked to end, a running tool call and the code index stop first.
CommandResult RunStdio(std::istream& in, std::ostream& out) {
  const std::stop_token program_stop = platform::ProgramStopToken();
  auto stack = Wire(false, program_stop, CodeIndexStart::kAtOnce, LibraryCopyAt::kWithCatalogLoad);
  if (!stack) return std::unexpected(stack.error());
  mcp::StdioServer server((*stack)->protocol());
  // The library is copied beside the first message; a copy that failed ends the
  // command with its error before a second message is taken, as it would have at start.
  Result<void> library = {};
  const auto library_in_place = [&] {
    library = (*stack)->WaitLibraryCopy();
    return library.has_value();
  };
  auto served = server.Serve(in, out, program_stop, library_in_place);
  if (!library) return std::unexpected(library.error());
  if (!served) return Fail(ErrorKind::kIo, served.error());
  return {};
}

// Installs this copy of the program as the background service of the data folder.
CommandResult RunInstall(std::ostream& out, std::ostream& err) {
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  return install::Install(*config, out, err);
}

}  // namespace

std::string UsageText() {
  return "uso: nexadel [stdio|serve|install|login|logout|estado|puente]\n"
         "  login    conecta esta computadora con tu cuenta de Torvanel (huella o rostro en el navegador)\n"
         "  logout   desconecta esta computadora de tu cuenta\n"
         "  estado   muestra la cuenta conectada y si el puente con " +
         std::string(HostOf(settings::kMcpURL)) +
         " está activo\n"
         "  puente   mantiene el puente abierto en primer plano (serve ya lo hace en segundo plano)\n";
}

bool LoginWithoutBrowser(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "--sin-navegador"; }

int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return RunCommandLine(args, in, out, err, DefaultServeParts());
}

int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const ServeParts& serve_parts) {
  const std::string command = args.empty() ? "stdio" : args[0];
  CommandResult result;
  if (command == "stdio") {
    result = RunStdio(in, out);
  } else if (command == "serve") {
    result = RunServe(serve_parts);
  } else if (command == "login") {
    result = RunLogin(LoginWithoutBrowser(args), out);
  } else if (command == "logout") {
    result = RunLogout(out);
  } else if (command == "estado") {
    result = RunEstado(out);
  } else if (command == "puente") {
    result = RunPuente(err);
  } else if (command == "install") {
    result = RunInstall(out, err);
  } else {
    err << UsageText();
    err.flush();
    return 2;
  }
  if (!result) {
    err << result.error().message << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace nexadel::app
