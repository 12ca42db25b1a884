/*
 * Finds a tool by name in the map given at construction and runs it; a failed lookup becomes an
 * error object.
 */
#include "mcp/dispatcher.h"

namespace nexadel::mcp {

Dispatcher::Dispatcher(std::vector<toolspec::ToolSpec> tool_specs, ToolMap tools)
    : tool_specs_(std::move(tool_specs)), tools_(std::move(tools)) {}

Json Dispatcher::Call(std::string_view name, const Json* arguments, std::stop_token stop) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end() || tool->second == nullptr) return ToolError("Tool desconocida: " + std::string(name));
  // Named so that it outlives Run, which takes its arguments by reference.
  const Json empty = Json::object();
  return tool->second->Run(arguments != nullptr ? *arguments : empty, std::move(stop));
}

}  // namespace nexadel::mcp
