#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "mcp/tool.h"
#include "toolspec/tool_spec.h"

namespace nexadel::mcp {

// The tools a transport can reach, by the name a tools/call gives. Holds
// references, owns nothing.
using ToolMap = std::map<std::string, Tool*, std::less<>>;

// Routes a tools/call to the tool of that name and publishes the specifications.
class Dispatcher {
 public:
  Dispatcher(std::vector<toolspec::ToolSpec> tool_specs, ToolMap tools);

  const std::vector<toolspec::ToolSpec>& ToolSpecs() const { return tool_specs_; }

  // The tool's result object; an unknown name gives {"ok": false, "error": "Tool desconocida: <name>"}.
  // `arguments` may be null (absent), which the tool sees as an empty object.
  Json Call(std::string_view name, const Json* arguments, std::stop_token stop) const;

 private:
  std::vector<toolspec::ToolSpec> tool_specs_;
  ToolMap tools_;
};

}  // namespace nexadel::mcp
