#pragma once

#include <string_view>

#include "common/json.h"

namespace nexadel::mcp {

// Every tool answers with a result object holding a boolean "ok"; on failure "ok"
// is false and "error" holds a Spanish message (sometimes with extra members).
// Run never fails outward and may be called from several threads at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual Json Run(const Json& arguments) = 0;
};

// The template tool serves four tool names and so receives the name too.
class NamedTool {
 public:
  virtual ~NamedTool() = default;
  virtual Json Run(std::string_view tool_name, const Json& arguments) = 0;
};

// {"ok": false, "error": message}
inline Json ToolError(std::string message) { return Json{{"ok", false}, {"error", std::move(message)}}; }

}  // namespace nexadel::mcp
