#pragma once

#include <stop_token>
#include <string>

#include "common/json.h"

namespace nexadel::mcp {

// Every tool answers with a result object holding a boolean "ok"; on failure "ok"
// is false and "error" holds a Spanish message (sometimes with extra members).
// Run never fails outward and may be called from several threads at once. `stop`
// fires when the caller has gone away (a closed connection, the program ending):
// a tool that runs something long ends it and answers at once.
class Tool {
 public:
  virtual ~Tool() = default;
  // (Every override keeps the same default, so that the call means the same through any type.)
  virtual Json Run(const Json& arguments, std::stop_token stop = {}) = 0;
};

// {"ok": false, "error": message}
inline Json ToolError(std::string message) { return Json{{"ok", false}, {"error", std::move(message)}}; }

}  // namespace nexadel::mcp
