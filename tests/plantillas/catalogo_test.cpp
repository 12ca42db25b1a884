/*
 * Checks how a catalog of templates is loaded, validated, searched and turned into JSON. Most
 * tests point a Catalogo at a fixture folder and either compare the load error word for word or
 * inspect the records that came out. Obtener leads from an id to a Plantilla, whose Proceso,
 * Archivos and Leer do the rest, so a test of those needs a fixture that loads. The financiero
 * tests share one static catalog filtered to that template, while the embedded check goes through
 * the whole compiled-in tree. Rewording a load error means changing the expected strings here too.
 */
#include "plantillas/catalogo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "common/file_tree.h"
#include "plantillas/catalogo_de_prueba.h"
#include "plantillas/decodificar.h"

namespace nexadel::plantillas {
namespace {

namespace fs = std::filesystem;

fs::path Fixture(const std::string& caso) {
  return fs::path(NEXADEL_SOURCE_DIR) / "tests/plantillas/fixtures/validacion" / caso;
}

// Loads one fixture and returns the message of its load error. A catalog that loads gives a fixed
// text instead, so a rule that stops firing shows up as a readable mismatch rather than as an
// access to an error that is not there.
std::string ErrorDeCarga(const std::string& caso) {
  Catalogo catalogo(MakeDiskTree(Fixture(caso)));
  // The reference is used only while catalogo is alive; the message is copied into the returned
  // string before catalogo is destroyed.
  const auto& lista = catalogo.Lista();
  if (lista) return "(cargó sin error)";
  return lista.error().message;
}

// Rebuilds the system's text for a missing file with the full path it has in this source tree, so
// the expected messages do not depend on where the tree lies. make_preferred gives ruta the
// platform's separators before the join.
std::string NoExiste(const std::string& caso, const std::string& ruta) {
  return "open " + (Fixture(caso) / std::filesystem::path(ruta).make_preferred()).string() + ": No such file or directory";
}

// caso names the fixture folder and, through the generator at the end of the suite, the test
// itself. It must therefore be unique and hold only letters, digits and underscores, as GoogleTest
// requires of parameter names.
struct CasoDeValidacion {
  std::string caso;
  std::string mensaje;
};

class ValidacionDelCatalogo : public ::testing::TestWithParam<CasoDeValidacion> {};

TEST_P(ValidacionDelCatalogo, RejectsTheTemplateWithTheRuleMessage) {
  EXPECT_EQ(ErrorDeCarga(GetParam().caso), GetParam().mensaje);
}

// Each entry pairs a fixture with its complete message, which opens with the template and, for
// rules about a process's SQL, names the process. Unknown keys are reported with their place in
// the record, such as Plantilla.procesos.parametros. punto_y_coma_en_comentario must get the same
// refusal as dos_sentencias. A load reports a single error, so primera_falla expects the one line
// about beta and nothing after it.
INSTANTIATE_TEST_SUITE_P(
    UnaReglaPorCatalogo, ValidacionDelCatalogo,
    ::testing::Values(
        CasoDeValidacion{"id_invalido", R"(plantilla x: id "x" inválido o distinto de la carpeta)"},
        CasoDeValidacion{"id_distinto", R"(plantilla demo: id "otra" inválido o distinto de la carpeta)"},
        CasoDeValidacion{"version_cero", "plantilla demo: version debe ser ≥ 1"},
        CasoDeValidacion{"nombre_vacio", "plantilla demo: faltan nombre o resumen"},
        CasoDeValidacion{"sin_tablas", "plantilla demo: declara sus tablas"},
        CasoDeValidacion{"tabla_ajena", R"(plantilla demo: la tabla "total" debe empezar con "demo")"},
        CasoDeValidacion{"tabla_sin_guion", R"(plantilla demo: la tabla "demoitems" debe empezar con "demo")"},
        CasoDeValidacion{"sin_esquema",
                         "plantilla demo: esquema: " + NoExiste("sin_esquema", "demo/esquema.sql")},
        CasoDeValidacion{"sin_plantilla_json",
                         "plantilla demo: " + NoExiste("sin_plantilla_json", "demo/plantilla.json")},
        CasoDeValidacion{"proceso_mal_nombrado", R"(plantilla demo: proceso "Listar" inválido o repetido)"},
        CasoDeValidacion{"proceso_repetido", R"(plantilla demo: proceso "listar" inválido o repetido)"},
        CasoDeValidacion{"proceso_sin_archivo", "plantilla demo: proceso listar: " +
                                                    NoExiste("proceso_sin_archivo", "demo/procesos/listar.sql")},
        CasoDeValidacion{"dos_sentencias", "plantilla demo: proceso listar: debe ser una sola sentencia"},
        CasoDeValidacion{"punto_y_coma_en_comentario",
                         "plantilla demo: proceso listar: debe ser una sola sentencia"},
        CasoDeValidacion{"parametro_no_declarado",
                         "plantilla demo: proceso listar: el SQL usa :limite y no está declarado"},
        CasoDeValidacion{"parametro_sin_uso",
                         "plantilla demo: proceso listar: el parámetro limite no se usa en el SQL"},
        CasoDeValidacion{"parametro_en_literal",
                         "plantilla demo: proceso listar: el parámetro buscar no se usa en el SQL"},
        CasoDeValidacion{"tipo_invalido", R"(plantilla demo: proceso listar: tipo "fecha" inválido en buscar)"},
        CasoDeValidacion{"ejemplo_sin_proceso",
                         R"(plantilla demo: el ejemplo "Ver uno" usa el proceso "ver", que no existe)"},
        CasoDeValidacion{"clave_extra_plantilla",
                         R"(plantilla demo: plantilla.json: json: campo desconocido "extra" en Plantilla)"},
        CasoDeValidacion{"clave_extra_proceso",
                         R"(plantilla demo: plantilla.json: json: campo desconocido "extra" en Plantilla.procesos)"},
        CasoDeValidacion{"clave_extra_parametro",
                         "plantilla demo: plantilla.json: json: campo desconocido \"extra\" en "
                         "Plantilla.procesos.parametros"},
        CasoDeValidacion{"clave_extra_ejemplo",
                         R"(plantilla demo: plantilla.json: json: campo desconocido "extra" en Plantilla.ejemplos)"},
        CasoDeValidacion{"clave_extra_origen",
                         R"(plantilla demo: plantilla.json: json: campo desconocido "extra" en Plantilla.origen)"},
        CasoDeValidacion{"version_no_entera",
                         "plantilla demo: plantilla.json: json: el campo \"Plantilla.version\" no admite number "
                         "(se espera entero)"},
        CasoDeValidacion{"primera_falla", "plantilla beta: version debe ser ≥ 1"}),
    [](const auto& info) { return info.param.caso; });

// Only the start of the message is compared, which leaves the rest of the decoder's wording free
// to change.
TEST(CatalogoTest, BadJsonFailsWithTheDecoderText) {
  const std::string error = ErrorDeCarga("json_invalido");
  EXPECT_TRUE(error.starts_with("plantilla demo: plantilla.json: parse error at line 1")) << error;
}

TEST(CatalogoTest, LoadsValidTemplatesSortedByIdAndIgnoresStrayFiles) {
  // These folders only have to load; the contents of the first are examined further down.
  for (const std::string caso : {"valido", "json_con_texto_despues", "ejemplo_parametros_libres"}) {
    Catalogo catalogo(MakeDiskTree(Fixture(caso)));
    ASSERT_TRUE(catalogo.Lista().has_value()) << caso << ": " << catalogo.Lista().error();
  }
  Catalogo catalogo(MakeDiskTree(Fixture("valido")));
  const ListaPlantillas& lista = *catalogo.Lista();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].ID, "alfa");
  EXPECT_EQ(lista[0].Tablas, std::vector<std::string>{"alfa"});
  EXPECT_EQ(lista[1].ID, "demo");
  ASSERT_EQ(lista[1].Procesos.size(), 2u);
  EXPECT_EQ(lista[1].Procesos[0].Nombre, "listar");
  EXPECT_TRUE(lista[1].Procesos[0].Parametros.at("limite").Requerido);
}

TEST(CatalogoTest, KeepsTheFirstOutcomeForEveryCaller) {
  // This fixture fails validation, so the outcome shared between the threads is an error, not a
  // list.
  Catalogo catalogo(MakeDiskTree(Fixture("version_cero")));
  std::vector<const Result<ListaPlantillas>*> vistos(8);
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < vistos.size(); ++i) {
    // The vector has its full size before the threads start and each thread writes only its own
    // slot, so no lock is needed. The index is captured by value because the loop changes it while
    // the threads run.
    hilos.emplace_back([&, i] { vistos[i] = &catalogo.Lista(); });
  }
  for (auto& hilo : hilos) hilo.join();
  // Addresses are compared, not contents: all eight calls must return the very same Result, even
  // when the first calls race each other.
  for (const auto* visto : vistos) EXPECT_EQ(visto, vistos[0]);
  ASSERT_FALSE(vistos[0]->has_value());
  // Every operation reports the same load failure.
  EXPECT_EQ(catalogo.Obtener("demo").error().message, "plantilla demo: version debe ser ≥ 1");
}

TEST(CatalogoTest, ObtenerTrimsAndLowerCasesTheId) {
  const Catalogo& catalogo = CatalogoSoloFinanciero();
  auto encontrada = catalogo.Obtener("  FINANCIERO\t");
  ASSERT_TRUE(encontrada.has_value()) << encontrada.error();
  EXPECT_EQ((*encontrada)->ID, "financiero");
  EXPECT_EQ(catalogo.Obtener("").error().message, R"(no existe la plantilla "" (usa plantillas_lista))");
  // The message quotes the id after trimming and lower-casing, with the inner quote escaped, so
  // the text shown differs from the one passed in.
  EXPECT_EQ(catalogo.Obtener(" No\"Esta ").error().message,
            R"(no existe la plantilla "no\"esta" (usa plantillas_lista))");
}

TEST(CatalogoTest, ProcesoMatchesExactlyAndListsTheNamesInDeclarationOrder) {
  Catalogo catalogo(MakeDiskTree(Fixture("valido")));
  // One star opens the Result and the other follows the pointer it holds.
  const Plantilla& demo = **catalogo.Obtener("demo");
  auto listar = demo.Proceso("listar");
  ASSERT_TRUE(listar.has_value());
  EXPECT_EQ((*listar)->Archivo, "procesos/listar.sql");
  // Process names are matched as they are, unlike template ids: neither the capital nor the
  // leading space below is forgiven. The names offered follow the declaration, listar before
  // contar, not the alphabet.
  EXPECT_EQ(demo.Proceso("Listar").error().message,
            R"(la plantilla demo no tiene el proceso "Listar" (tiene: listar, contar))");
  EXPECT_EQ(demo.Proceso(" listar").error().message,
            R"(la plantilla demo no tiene el proceso " listar" (tiene: listar, contar))");
}

TEST(CatalogoTest, ArchivosListsEveryFileInByteOrder) {
  Catalogo catalogo(MakeDiskTree(Fixture("valido")));
  auto archivos = (*catalogo.Obtener("demo"))->Archivos();
  ASSERT_TRUE(archivos.has_value()) << archivos.error();
  // Upper case sorts before lower case in byte order, which puts README.md ahead of docs. Paths
  // are relative to the template folder, nested files are included and folders have no entry of
  // their own.
  EXPECT_EQ(*archivos, (std::vector<std::string>{"README.md", "docs/extra/nota.txt", "esquema.sql",
                                                  "plantilla.json", "procesos/contar.sql", "procesos/listar.sql"}));
}

TEST(CatalogoTest, LeerStaysInsideTheTemplateFolder) {
  Catalogo catalogo(MakeDiskTree(Fixture("valido")));
  const Plantilla& demo = **catalogo.Obtener("demo");
  // Both spellings clean to the same path, so they must read the same bytes.
  EXPECT_EQ(demo.Leer("./procesos//contar.sql").value(), demo.Leer("procesos/contar.sql").value());
  EXPECT_FALSE(demo.Leer("no/existe.sql").has_value());
  // One step up from demo is already the catalog's root, so the remaining five would leave it and
  // the read has to fail.
  EXPECT_FALSE(demo.Leer("../../../../../../etc/passwd").has_value());
  // ".." that stays in the catalog resolves like a cleaned path.
  EXPECT_TRUE(demo.Leer("../alfa/plantilla.json").has_value());
}

TEST(CatalogoTest, RecordJsonLeavesOutEmptyOptionalMembers) {
  Catalogo catalogo(MakeDiskTree(Fixture("valido")));
  const OrderedJson alfa = ComoJson(**catalogo.Obtener("alfa"));
  // ejemplos is missing from this text, while descripcion, procesos and origen stay although they
  // are empty.
  EXPECT_EQ(Dump(alfa, {.escape_html = false}),
            R"({"id":"alfa","nombre":"Demo","version":1,"resumen":"Prueba","descripcion":"","tablas":["alfa"],)"
            R"("esquema":"esquema.sql","procesos":[],"origen":{}})");
  const OrderedJson demo = ComoJson(**catalogo.Obtener("demo"));
  // A process without parameters has no parametros member, but escribe is written even when false.
  EXPECT_EQ(Dump(demo["procesos"][1], {.escape_html = false}),
            R"({"nombre":"contar","descripcion":"Cuenta","archivo":"procesos/contar.sql","escribe":false})");
  // requerido is written for limite, where it is true, and left out for buscar.
  EXPECT_EQ(Dump(demo["procesos"][0]["parametros"], {.escape_html = false}),
            R"({"buscar":{"tipo":"texto","descripcion":"Texto a buscar"},)"
            R"("limite":{"tipo":"entero","descripcion":"Máximo","requerido":true}})");
  EXPECT_EQ(Dump(demo["ejemplos"], {.escape_html = false}), R"([{"titulo":"Todo","proceso":"listar"}])");
}

TEST(CatalogoTest, DecodingKeepsFreeFormExampleArguments) {
  // Decoding checks shapes, not catalog rules: this record has the id "x" and no version or
  // tables, which loading would refuse, yet it decodes. A null for api or etiquetas is accepted
  // too.
  auto plantilla = DecodificarPlantilla(
      R"({"id":"x","ejemplos":[{"titulo":"t","proceso":"p","parametros":{"a":{"b":[1,"c"]}},"filas_minimas":2}],)"
      R"("origen":{"app":["a"],"api":null,"bd":["b"]},"etiquetas":null})");
  ASSERT_TRUE(plantilla.has_value()) << plantilla.error();
  EXPECT_EQ(Dump(plantilla->Ejemplos[0].Parametros), R"({"a":{"b":[1,"c"]}})");
  EXPECT_EQ(plantilla->Ejemplos[0].FilasMinimas, 2);
  EXPECT_EQ(Dump(ComoJson(*plantilla)["origen"]),
            R"({"app":["a"],"bd":["b"]})");
  // Three wrong shapes: an array at the top, a number among the table names, and text where a
  // boolean belongs.
  EXPECT_FALSE(DecodificarPlantilla(R"(["no", "es", "un", "objeto"])").has_value());
  EXPECT_FALSE(DecodificarPlantilla(R"({"tablas":["a", 1]})").has_value());
  EXPECT_FALSE(DecodificarPlantilla(R"({"procesos":[{"escribe":"si"}]})").has_value());
}

// The whole compiled-in catalog must pass validation; a failure names the template.
TEST(CatalogoTest, EmbeddedCatalogIsValid) {
  const auto& lista = Lista();
  ASSERT_TRUE(lista.has_value()) << lista.error();
  std::set<std::string> carpetas;
  const auto entradas = EmbeddedTree().ListDir("catalogo");
  ASSERT_TRUE(entradas.has_value());
  for (const TreeEntry& entrada : *entradas) {
    // Loose files beside the template folders do not count as templates.
    if (entrada.is_dir) carpetas.insert(entrada.name);
  }
  std::set<std::string> ids;
  for (const Plantilla& plantilla : *lista) ids.insert(plantilla.ID);
  // Equal sets mean that no folder was passed over and no template lacks its folder.
  EXPECT_EQ(ids, carpetas);
  EXPECT_TRUE(ids.contains("financiero"));
}

TEST(CatalogoTest, FinancieroFilesStartWithTheUpperCaseNames) {
  auto archivos = (*CatalogoSoloFinanciero().Obtener("financiero"))->Archivos();
  ASSERT_TRUE(archivos.has_value());
  // This has to stop the test, because begin() + 5 would run past the end of a shorter list.
  ASSERT_GE(archivos->size(), 5u);
  EXPECT_EQ((std::vector<std::string>(archivos->begin(), archivos->begin() + 5)),
            (std::vector<std::string>{"ARQUITECTURA.md", "README.md", "esquema.sql", "plantilla.json",
                                      "procesos/borrar.sql"}));
}

}  // namespace
}  // namespace nexadel::plantillas
