#include "mcp/dispatcher.h"

#include <array>

namespace nexadel::mcp {
namespace {
constexpr std::array<std::string_view, 4> kTemplateTools = {"plantillas_lista", "plantillas_describir",
                                                            "plantillas_instalar", "plantillas_ejecutar"};
}

Dispatcher::Dispatcher(std::vector<toolspec::ToolSpec> tool_specs, Tool* search, Tool* describe, Tool* execute,
                       NamedTool* plantillas)
    : tool_specs_(std::move(tool_specs)),
      search_(search),
      describe_(describe),
      execute_(execute),
      plantillas_(plantillas) {}

Json Dispatcher::Call(std::string_view name, const Json* arguments) const {
  const Json empty = Json::object();
  const Json& args = arguments != nullptr ? *arguments : empty;
  Tool* library_tool = name == "search" ? search_ : name == "describe" ? describe_ : name == "execute" ? execute_ : nullptr;
  if (library_tool != nullptr) return library_tool->Run(args);
  if (plantillas_ != nullptr) {
    for (std::string_view template_tool : kTemplateTools) {
      if (name == template_tool) return plantillas_->Run(name, args);
    }
  }
  return ToolError("Tool desconocida: " + std::string(name));
}

}  // namespace nexadel::mcp
