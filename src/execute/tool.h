#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "catalog/script_catalog.h"
#include "common/error.h"
#include "common/json.h"
#include "executor/script_executor.h"
#include "mcp/tool.h"

namespace nexadel::execute {

// "execute": runs one library script with the assistant's arguments. A stop ends
// the script and every process it started.
class ExecuteTool final : public mcp::Tool {
 public:
  ExecuteTool(const catalog::ScriptCatalog& catalog, const executor::ScriptExecutor& executor);
  Json Run(const Json& arguments, std::stop_token stop = {}) override;

 private:
  const catalog::ScriptCatalog& catalog_;
  const executor::ScriptExecutor& executor_;
};

// The object to hand to the script: the "arguments" value when it is an object,
// an empty object when it is absent (nullptr) or null; anything else is
// kInvalidArgument "arguments debe ser un objeto". A reference, not a copy: the
// value comes from outside and may nest deep.
Result<std::reference_wrapper<const Json>> ArgumentObject(const Json* value);

}  // namespace nexadel::execute
