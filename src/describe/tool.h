#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "common/json.h"
#include "mcp/tool.h"

namespace nexadel::describe {

// "describe": one script's contract (language, entry, parameter schema) and what
// the code index knows about its code.
class DescribeTool final : public mcp::Tool {
 public:
  DescribeTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index);
  Json Run(const Json& arguments, std::stop_token stop = {}) override;

 private:
  const catalog::ScriptCatalog& catalog_;
  cbm::CodeIndex& code_index_;
};

// The text with every regular-expression special character (\.+*?()|[]{}^$)
// escaped by a backslash, so that it matches itself literally.
std::string QuoteRegexMeta(std::string_view text);

}  // namespace nexadel::describe
