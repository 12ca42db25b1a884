#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "mcp/tool.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillastool {

// The four tool names the template tool serves, in the order they are published.
inline constexpr std::array<std::string_view, 4> kToolNames = {"plantillas_lista", "plantillas_describir",
                                                               "plantillas_instalar", "plantillas_ejecutar"};

// The four template tools behind one object: "plantillas_lista",
// "plantillas_describir", "plantillas_instalar" and "plantillas_ejecutar". Holds no
// state beyond the data folder, so Run may be called from several threads at once.
class Tool final {
 public:
  explicit Tool(std::filesystem::path raiz,
                const plantillas::Catalogo& catalogo = plantillas::CatalogoIncorporado());

  // The result object of the tool named `tool_name`.
  Json Run(std::string_view tool_name, const Json& arguments) const;

 private:
  Result<OrderedJson> Responder(std::string_view tool_name, const Json& arguments) const;
  Result<OrderedJson> Lista() const;
  Result<OrderedJson> Describir(const Json& arguments) const;
  // Ids of the installed templates; any failure to read them counts as none.
  std::set<std::string> Instaladas() const;

  std::filesystem::path raiz_;  // the data folder
  const plantillas::Catalogo& catalogo_;
};

// One of the four names as a tool of its own, for a name → tool map. Template runs
// are short SQLite statements: a stop is not waited for.
class NamedTool final : public mcp::Tool {
 public:
  NamedTool(const plantillastool::Tool& tool, std::string_view name) : tool_(tool), name_(name) {}
  Json Run(const Json& arguments, std::stop_token /*stop*/ = {}) override { return tool_.Run(name_, arguments); }

 private:
  const plantillastool::Tool& tool_;  // (plain `Tool` here would name the base class)
  std::string name_;
};

// The value as plain JSON data, as after one encode and decode: every number a
// double (integers above 2^53 become the nearest double), invalid UTF-8 replaced,
// non-finite numbers null.
Json ComoDatosJson(const OrderedJson& valor);

}  // namespace nexadel::plantillastool
