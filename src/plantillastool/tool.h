#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/tool.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillastool {

// The four template tools: "plantillas_lista", "plantillas_describir",
// "plantillas_instalar" and "plantillas_ejecutar". Holds no state beyond the data
// folder, so Run may be called from several threads at once.
class Tool final : public mcp::NamedTool {
 public:
  explicit Tool(std::filesystem::path raiz,
                const plantillas::Catalogo& catalogo = plantillas::CatalogoIncorporado());

  Json Run(std::string_view tool_name, const Json& arguments) override;

 private:
  std::expected<OrderedJson, std::string> run(std::string_view tool_name, const Json& arguments) const;
  std::expected<OrderedJson, std::string> lista() const;
  std::expected<OrderedJson, std::string> describir(const Json& arguments) const;
  // Ids of the installed templates; any failure to read them counts as none.
  std::set<std::string> instaladas() const;

  std::filesystem::path raiz;  // the data folder
  const plantillas::Catalogo& catalogo_;
};

// The value as plain JSON data, as after one encode and decode: every number a
// double (integers above 2^53 become the nearest double), invalid UTF-8 replaced,
// non-finite numbers null.
Json ComoDatosJson(const OrderedJson& valor);

}  // namespace nexadel::plantillastool
