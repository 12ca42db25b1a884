#pragma once

#include <expected>

#include <string>
#include <string_view>

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "common/json.h"
#include "mcp/tool.h"
#include "steptrace/step_trace.h"

namespace nexadel::describe {

// "describe": one script's contract (language, entry, parameter schema) and what
// the code index knows about its code.
class DescribeTool final : public mcp::Tool {
 public:
  DescribeTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index);
  Json Run(const Json& arguments) override;

 private:
  const catalog::ScriptCatalog& catalog_;
  cbm::CodeIndex& code_index_;
};

// The text with every regular-expression special character (\.+*?()|[]{}^$)
// escaped by a backslash, so that it matches itself literally.
std::string QuoteRegexMeta(std::string_view text);

// The trimmed text under "script"; a missing or non-text value gives "".
std::string ScriptNameArgument(const Json& arguments);

// {"ok": false, "error": "script no encontrado: NAME", "scriptNames": [...]}
Json ScriptNotFound(const catalog::ScriptCatalog& catalog, std::string_view name);

// The script named by the "script" argument, or the failed tool result (with the
// trace's error line written): "script es requerido", or ScriptNotFound.
std::expected<const catalog::ScriptRecord*, Json> FindScriptArgument(const catalog::ScriptCatalog& catalog,
                                                                     const Json& arguments,
                                                                     const steptrace::StepTrace& trace);

}  // namespace nexadel::describe
