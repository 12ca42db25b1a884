#pragma once

#include <string_view>
#include <vector>

#include "common/json.h"
#include "mcp/tool.h"
#include "toolspec/tool_spec.h"

namespace nexadel::mcp {

// Routes a tools/call to the tool object by name. Holds references, owns nothing;
// `plantillas` may be null, and then the template names are not routed.
class Dispatcher {
 public:
  Dispatcher(std::vector<toolspec::ToolSpec> tool_specs, Tool* search, Tool* describe, Tool* execute,
             NamedTool* plantillas);

  const std::vector<toolspec::ToolSpec>& toolSpecs() const { return tool_specs_; }

  // The tool's result object; an unknown name gives {"ok": false, "error": "Tool desconocida: <name>"}.
  // `arguments` may be null (absent), which the tool sees as an empty object.
  Json Call(std::string_view name, const Json* arguments) const;

 private:
  std::vector<toolspec::ToolSpec> tool_specs_;
  Tool* search_;
  Tool* describe_;
  Tool* execute_;
  NamedTool* plantillas_;
};

}  // namespace nexadel::mcp
