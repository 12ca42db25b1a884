#pragma once

#include <expected>
#include <functional>
#include <string>

#include "catalog/script_catalog.h"
#include "common/json.h"
#include "executor/script_executor.h"
#include "mcp/tool.h"

namespace nexadel::execute {

// "execute": runs one library script with the assistant's arguments.
class ExecuteTool final : public mcp::Tool {
 public:
  ExecuteTool(const catalog::ScriptCatalog& catalog, const executor::ScriptExecutor& executor);
  Json Run(const Json& arguments) override;

 private:
  const catalog::ScriptCatalog& catalog_;
  const executor::ScriptExecutor& executor_;
};

// The object to hand to the script: the "arguments" value when it is an object,
// an empty object when it is absent (nullptr) or null; anything else is
// "arguments debe ser un objeto". A reference, not a copy: the value comes from
// outside and may nest deep.
std::expected<std::reference_wrapper<const Json>, std::string> argumentObject(const Json* value);

}  // namespace nexadel::execute
