#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "cbm/client.h"
#include "common/error.h"
#include "config/app_config.h"
#include "mcp/protocol.h"
#include "toolspec/tool_spec.h"

namespace nexadel::app {

// What the initialize result tells the assistant about the published tools.
inline constexpr std::string_view kInstructions =
    "La librería de scripts no se publica como tools. Usa search para encontrar un script, describe para ver sus "
    "parámetros y execute para ejecutarlo. Las apps listas para instalar (como financiero) están en plantillas_lista, "
    "plantillas_describir, plantillas_instalar y plantillas_ejecutar.";

// Everything `Wire` builds; lives until the process ends.
class Stack {
 public:
  virtual ~Stack() = default;
  virtual const mcp::Protocol& protocol() const = 0;
  virtual const config::AppConfig& config() const = 0;
  // The number of scripts in the catalog; waits for the catalog's load.
  virtual std::size_t ScriptCount() const = 0;
  // True once the catalog has loaded (ScriptCount no longer waits).
  virtual bool ScriptCatalogLoaded() const = 0;
  virtual const cbm::CodeIndex& code_index() const = 0;
  // Starts the one index run of the library (later calls do nothing).
  virtual void StartCodeIndex() = 0;
  // Waits until the embedded library is in the data folder; its copy's error when
  // it could not be made (at once when Wire made the copy itself).
  virtual Result<void> WaitLibraryCopy() const = 0;
};

// When `Wire` starts the code index run: at once, or when the caller asks for it
// (serve, once it listens: a download of the index program must not hold up
// the listener).
enum class CodeIndexStart { kAtOnce, kByCaller };

// When the embedded library is copied into the data folder: before `Wire`
// returns (serve, whose routes read the library at once), or first thing in the
// catalog load beside the start of the transport (stdio: the copy of a new data
// folder costs dozens of file creations, and the first messages need none of
// them). The library tools and the code index run wait for the copy either way.
enum class LibraryCopyAt { kBeforeReturn, kWithCatalogLoad };

// Builds the whole MCP stack: configuration, services, tool specifications, the
// tools, the name → tool map, the dispatcher and the protocol.
// `allow_provisioning` lets the code index client download its program;
// `program_stop` (the program being asked to end) stops the code index client.
Result<std::unique_ptr<Stack>> Wire(bool allow_provisioning, std::stop_token program_stop = {},
                                    CodeIndexStart index_start = CodeIndexStart::kAtOnce,
                                    LibraryCopyAt library_copy_at = LibraryCopyAt::kBeforeReturn);

// The three library tool specifications (from an on-disk "tools" folder when one
// lies beside) followed by the four template ones.
Result<std::vector<toolspec::ToolSpec>> LoadToolSpecs();

}  // namespace nexadel::app
