#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cbm/client.h"
#include "config/app_config.h"
#include "mcp/protocol.h"
#include "toolspec/tool_spec.h"

namespace nexadel::app {

// Everything `wire` builds; lives until the process ends.
class Stack {
 public:
  virtual ~Stack() = default;
  virtual const mcp::Protocol& protocol() const = 0;
  virtual const config::AppConfig& config() const = 0;
  // The number of scripts in the catalog; waits for the catalog's load.
  virtual std::size_t scriptCount() const = 0;
  // True once the catalog has loaded (scriptCount no longer waits).
  virtual bool scriptCatalogLoaded() const = 0;
  virtual const cbm::CodeIndex& codeIndex() const = 0;
};

// Builds the whole MCP stack: configuration, services, tool specifications, the
// tools, the dispatcher and the protocol. `allow_provisioning` lets the code
// index client download its program.
std::expected<std::unique_ptr<Stack>, std::string> wire(bool allow_provisioning);

// The three library tool specifications (from an on-disk "tools" folder when one
// lies beside) followed by the four template ones.
std::expected<std::vector<toolspec::ToolSpec>, std::string> loadToolSpecs();

}  // namespace nexadel::app
