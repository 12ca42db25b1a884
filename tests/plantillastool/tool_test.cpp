/*
 * Drives Tool the way a caller does, through Run with a tool name and JSON arguments, and checks
 * the JSON that comes back. The fixture joins a fresh temporary folder with one catalog; other
 * cases build their own Tool over another catalog. What one call leaves for the next lives in that
 * folder, so a process can run only after plantillas_instalar. Failures arrive as ok false with an
 * error text.
 */
#include "plantillastool/tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>

#include "common/file_tree.h"
#include "plantillas/catalogo_de_prueba.h"
#include "support/temp_dir.h"

namespace nexadel::plantillastool {
namespace {

namespace fs = std::filesystem;
using plantillas::CatalogoDeFixture;
using plantillas::CatalogoSoloFinanciero;

// Comparing the whole key set catches an extra field as well as a missing one, whatever their
// order.
std::set<std::string> Claves(const Json& objeto) {
  std::set<std::string> claves;
  for (auto it = objeto.begin(); it != objeto.end(); ++it) claves.insert(it.key());
  return claves;
}

class ToolTest : public ::testing::Test {
 protected:
  Json Correr(std::string_view nombre, const Json& argumentos = Json::object()) {
    return tool_.Run(nombre, argumentos);
  }
  // Must stay declared before tool_, whose initializer uses its path; it is also destroyed after
  // tool_, so the folder outlives the tool.
  testing::TempDir dir_;
  Tool tool_{dir_.path(), CatalogoSoloFinanciero()};
};

TEST_F(ToolTest, ListaOfTheCompiledInCatalogOnAFreshFolder) {
  // Built without a catalog argument, so this local tool uses the compiled-in catalog and the
  // fixture's tool_ is left aside.
  Tool tool(dir_.path());
  const Json resultado = tool.Run("plantillas_lista", Json::object());
  ASSERT_EQ(resultado["ok"], true) << Dump(resultado);
  const auto entradas = EmbeddedTree().ListDir("catalogo");
  ASSERT_TRUE(entradas.has_value());
  std::vector<std::string> carpetas;
  // The expected ids come from the folders of the embedded tree, so adding a template needs no
  // change here. The comparison below also fixes the order: the list must follow that of ListDir.
  for (const TreeEntry& entrada : *entradas) {
    if (entrada.is_dir) carpetas.push_back(entrada.name);
  }
  std::vector<std::string> ids;
  for (const Json& plantilla : resultado["plantillas"]) {
    ids.push_back(plantilla["id"]);
    EXPECT_EQ(plantilla["instalada"], false);
    EXPECT_EQ(Claves(plantilla),
              (std::set<std::string>{"id", "nombre", "version", "resumen", "tablas", "procesos", "instalada"}));
    EXPECT_TRUE(plantilla["version"].is_number_float());
    // The list gives processes as plain strings, whereas plantillas_describir gives an object for
    // each.
    EXPECT_TRUE(plantilla["procesos"][0].is_string());
  }
  EXPECT_EQ(ids, carpetas);
  // Listing only reads: it must not create the database folder as a side effect.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(ToolTest, ListaAndDescribirShowWhatIsInstalled) {
  EXPECT_EQ(Correr("plantillas_lista")["plantillas"][0]["instalada"], false);
  EXPECT_EQ(Correr("plantillas_describir", {{"plantilla", "financiero"}})["instalada"], false);
  ASSERT_EQ(Correr("plantillas_instalar", {{"plantilla", "financiero"}})["ok"], true);
  EXPECT_EQ(Correr("plantillas_lista")["plantillas"][0]["instalada"], true);
  // Spaces around the id and capitals in it do not matter: " Financiero " finds the same template
  // as "financiero".
  EXPECT_EQ(Correr("plantillas_describir", {{"plantilla", " Financiero "}})["instalada"], true);
}

TEST_F(ToolTest, AnUnreadableDatabaseCountsAsNothingInstalled) {
  // Plain text stands where the database belongs, so it cannot be read as one. Listing and
  // describing must still answer with ok true.
  testing::WriteTestFile(dir_.path() / "data/app.sqlite", "esto no es una base de datos, pero ocupa su lugar....");
  const Json lista = Correr("plantillas_lista");
  ASSERT_EQ(lista["ok"], true);
  EXPECT_EQ(lista["plantillas"][0]["instalada"], false);
  EXPECT_EQ(Correr("plantillas_describir", {{"plantilla", "financiero"}})["ok"], true);
}

TEST_F(ToolTest, DescribirGivesTheWholeRecordAndTheDocuments) {
  const Json resultado = Correr("plantillas_describir", {{"plantilla", "financiero"}});
  ASSERT_EQ(resultado["ok"], true) << Dump(resultado);
  EXPECT_EQ(Claves(resultado), (std::set<std::string>{"ok", "plantilla", "instalada", "readme", "arquitectura"}));
  // The first star takes the value out of the result and the second follows the pointer inside, so
  // p refers to the catalog's own record.
  const plantillas::Plantilla& p = **CatalogoSoloFinanciero().Obtener("financiero");
  EXPECT_EQ(resultado["readme"], *p.Leer("README.md"));
  EXPECT_EQ(resultado["arquitectura"], *p.Leer("ARQUITECTURA.md"));
  const Json& plantilla = resultado["plantilla"];
  EXPECT_EQ(plantilla["id"], "financiero");
  EXPECT_EQ(plantilla["tablas"], Json::array({"financiero", "financiero_total"}));
  EXPECT_TRUE(plantilla.contains("origen"));
  for (const Json& proceso : plantilla["procesos"]) {
    EXPECT_TRUE(proceso.contains("escribe"));
    if (proceso["nombre"] == "saldo") {
      // A process without parameters leaves the key out rather than giving an empty object.
      EXPECT_FALSE(proceso.contains("parametros"));
    }
    if (proceso["nombre"] == "registrar") {
      EXPECT_EQ(proceso["parametros"]["tipo"]["requerido"], true);
      // An optional parameter carries no "requerido" at all instead of false, and one without a
      // fixed set of values carries no "valores".
      EXPECT_FALSE(proceso["parametros"]["categoria"].contains("requerido"));
      EXPECT_FALSE(proceso["parametros"]["categoria"].contains("valores"));
    }
  }
}

TEST_F(ToolTest, ArgumentsOfTheWrongTypeCountAsEmpty) {
  // A number, a missing key, a null and arguments that are not an object all end up as the empty
  // id, so one error text serves the four calls.
  const Json esperado = {{"ok", false}, {"error", R"(no existe la plantilla "" (usa plantillas_lista))"}};
  EXPECT_EQ(Correr("plantillas_describir", {{"plantilla", 7}}), esperado);
  EXPECT_EQ(Correr("plantillas_describir"), esperado);
  EXPECT_EQ(Correr("plantillas_instalar", {{"plantilla", nullptr}}), esperado);
  EXPECT_EQ(Correr("plantillas_ejecutar", Json::array()), esperado);
}

TEST_F(ToolTest, InstalarResultCarriesItsFields) {
  const Json primera = Correr("plantillas_instalar", {{"plantilla", "financiero"}});
  ASSERT_EQ(primera["ok"], true) << Dump(primera);
  // The exact key set also shows that a first installation has no "archivos_conservados".
  EXPECT_EQ(Claves(primera), (std::set<std::string>{"ok", "plantilla", "version", "ya_estaba", "carpeta", "bd",
                                                     "tablas", "archivos_escritos", "procesos"}));
  EXPECT_EQ(primera["ya_estaba"], false);
  EXPECT_EQ(primera["carpeta"], "apps/financiero");
  EXPECT_EQ(primera["bd"], "data/app.sqlite");
  // Installing again succeeds but writes nothing: the files written the first time are now
  // reported as kept, in the same order.
  const Json segunda = Correr("plantillas_instalar", {{"plantilla", "financiero"}});
  EXPECT_EQ(segunda["ya_estaba"], true);
  EXPECT_EQ(segunda["archivos_escritos"], Json::array());
  EXPECT_EQ(segunda["archivos_conservados"], primera["archivos_escritos"]);
}

TEST_F(ToolTest, EjecutarResultCarriesItsFields) {
  // Nothing is installed yet, so the process is refused with a hint at the tool to call first.
  EXPECT_EQ(Correr("plantillas_ejecutar", {{"plantilla", "financiero"}, {"proceso", "saldo"}}),
            (Json{{"ok", false},
                  {"error", "la plantilla financiero no está instalada en tu carpeta: usa plantillas_instalar primero"}}));
  Correr("plantillas_instalar", {{"plantilla", "financiero"}});
  const Json saldo = Correr("plantillas_ejecutar", {{"plantilla", "financiero"}, {"proceso", "saldo"}});
  ASSERT_EQ(saldo["ok"], true) << Dump(saldo);
  EXPECT_EQ(Claves(saldo), (std::set<std::string>{"ok", "plantilla", "proceso", "filas"}));
  EXPECT_EQ(saldo["filas"][0]["movimientos"], 0.0);
  // Json's == treats 0 and 0.0 as equal, so the line above cannot tell them apart and the type
  // needs its own check.
  EXPECT_TRUE(saldo["filas"][0]["movimientos"].is_number_float());
  const Json vacio = Correr("plantillas_ejecutar", {{"plantilla", "financiero"}, {"proceso", "listar"}});
  // A query without rows gives an empty array, not null or a missing key, so callers can loop over
  // it directly.
  EXPECT_EQ(vacio["filas"], Json::array());
  const Json registrado = Correr("plantillas_ejecutar", {{"plantilla", "financiero"},
                                                         {"proceso", "registrar"},
                                                         {"parametros", {{"tipo", "ingreso"}, {"monto", 10}}}});
  EXPECT_EQ(registrado["filas"][0]["tipo"], "ingreso");
}

TEST_F(ToolTest, ParametrosThatAreNotAnObjectMeanNoArguments) {
  Correr("plantillas_instalar", {{"plantilla", "financiero"}});
  const plantillas::Plantilla& p = **CatalogoSoloFinanciero().Obtener("financiero");
  // Taken from the catalog so that rewording the description does not break the expected error.
  const std::string descripcion = (*p.Proceso("buscar"))->Parametros.at("texto").Descripcion;
  // The array is not read by position: "x" is ignored, and the process fails as if "texto" had
  // never been given.
  EXPECT_EQ(Correr("plantillas_ejecutar",
                   {{"plantilla", "financiero"}, {"proceso", "buscar"}, {"parametros", Json::array({"x"})}}),
            (Json{{"ok", false}, {"error", "falta el parámetro texto (" + descripcion + ")"}}));
}

TEST(ToolRoundTripTest, NumbersBecomeDoublesAndLargeIntegersTheNearestDouble) {
  testing::TempDir dir;
  auto catalogo = CatalogoDeFixture("ejecucion");
  Tool tool(dir.path(), *catalogo);
  ASSERT_EQ(tool.Run("plantillas_instalar", {{"plantilla", "tipos"}})["ok"], true);
  const Json resultado = tool.Run("plantillas_ejecutar", {{"plantilla", "tipos"}, {"proceso", "valores"}});
  ASSERT_EQ(resultado["ok"], true) << Dump(resultado);
  const Json& fila = resultado["filas"][0];
  EXPECT_TRUE(fila["grande"].is_number_float());
  // This is 2^53, beyond which a double cannot hold every whole number: 9007199254740993, for one,
  // would come back as this same value.
  EXPECT_EQ(fila["grande"].get<double>(), 9007199254740992.0);
  // Whole doubles are written without a decimal point or exponent, so 42.0 prints as 42.
  EXPECT_EQ(Dump(fila["grande"]), "9007199254740992");
  EXPECT_EQ(Dump(fila["entero"]), "42");
  EXPECT_TRUE(fila["nulo"].is_null());
}

TEST(ToolRoundTripTest, PlainJsonData) {
  OrderedJson valor = {{"b", 1}, {"a", {std::numeric_limits<double>::infinity(), "\xff" "ok", true}}};
  // Keys come out sorted although the ordered input had b first, infinity turns into null, and the
  // stray byte 0xff becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(Dump(ComoDatosJson(valor), {.escape_html = false}), "{\"a\":[null,\"\xEF\xBF\xBDok\",true],\"b\":1}");
  EXPECT_TRUE(ComoDatosJson(valor)["b"].is_number_float());
}

TEST(ToolCatalogFailureTest, EveryToolReportsTheLoadFailure) {
  testing::TempDir dir;
  auto catalogo = CatalogoDeFixture("validacion/version_cero");
  // Building the Tool over a catalog that fails to load is allowed; the failure shows up in the
  // results of Run.
  Tool tool(dir.path(), *catalogo);
  const Json esperado = {{"ok", false}, {"error", "plantilla demo: version debe ser ≥ 1"}};
  // The load error comes before any other check, so even running a process on a folder with
  // nothing installed gives this text and not the one about installing.
  EXPECT_EQ(tool.Run("plantillas_lista", Json::object()), esperado);
  EXPECT_EQ(tool.Run("plantillas_describir", {{"plantilla", "demo"}}), esperado);
  EXPECT_EQ(tool.Run("plantillas_instalar", {{"plantilla", "demo"}}), esperado);
  EXPECT_EQ(tool.Run("plantillas_ejecutar", {{"plantilla", "demo"}, {"proceso", "listar"}}), esperado);
}

}  // namespace
}  // namespace nexadel::plantillastool
