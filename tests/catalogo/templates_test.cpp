// The nine template apps of the embedded catalog, run through the template engine
// on real SQLite files: every template installs twice without changes and its worked
// examples give rows; then the rules that matter, case by case, from
// tests/catalogo/edge_cases.json.
//
// Format of edge_cases.json: {"casos": [case...]}, a case being
//   {"plantilla": id, "nombre": test name, "tz": POSIX zone, "caso": what it shows,
//    "pasos": [step...]}
// and a step either {"proceso": name, "argumentos": {...}, "esperado": {...}} (run by
// the engine), {"sql": statement, "enlaces": {":name" values}, "esperado": {...}} (run
// on its own connection with foreign keys on: any other program writing to the
// database) or {"instalar": true, "esperado": {...}} (the template installed again
// over what the database holds; it gives no rows). "esperado" holds any of:
//   "error"          the whole error text
//   "error_empieza"  the start of the error text
//   "filas"          the exact number of rows
//   "fila"           row 0 has at least these columns with these values
//   "filas_son"      exactly these rows, each with at least these columns and values
//   "columnas"       the statement's result columns, in order (and row 0 has exactly them)
// Numbers compare by value when the expected one has a decimal point, and must be
// whole otherwise. An object in place of a value is a condition: {"regex": full match},
// {"entero": true}, {"mayor_que": n}, {"multiplo_de": n}, {"entre": [a, b]}.
// "@ahora" is the current whole second in ms, "@hoy" local midnight of today in ms,
// either with an offset such as "@hoy-30m" or "@ahora-40d" (units d, h, m, s).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "plantillas/catalogo.h"
#include "plantillas/instalacion.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace nexadel::plantillas {
namespace {

namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::TempDir;

// Zones written as POSIX rules, so no time zone database is needed: UTC-6 and UTC+9
// without summer time. Away from UTC, a local day and a UTC day differ for part of
// every day, which shows processes that mix them up.
const std::vector<std::string> kZonas = {"CST6", "JST-9"};

// The catalog under test: the one compiled into the program.
const Catalogo& CatalogoBajoPrueba() { return CatalogoIncorporado(); }

// A fresh data folder. SQLite syncs the database file on every commit, and these
// tests make hundreds of commits: on memory-backed storage (/dev/shm, when the
// system has it) that costs nothing, on a disk it takes many seconds.
std::unique_ptr<TempDir> NuevaCarpeta() {
  std::error_code sin_memoria;
  if (std::filesystem::is_directory("/dev/shm", sin_memoria)) {
    testing::ScopedEnv en_memoria("TMPDIR", "/dev/shm");
    return std::make_unique<TempDir>();
  }
  return std::make_unique<TempDir>();
}

// The local time zone for the life of the object. The C library (and so SQLite's
// 'localtime') only sees a changed TZ after tzset().
class ZonaHoraria {
 public:
  explicit ZonaHoraria(const std::string& zona) : anterior_(platform::GetEnv("TZ")) {
    platform::SetEnv("TZ", zona);
    tzset();
  }
  ~ZonaHoraria() {
    if (anterior_) {
      platform::SetEnv("TZ", *anterior_);
    } else {
      platform::UnsetEnv("TZ");
    }
    tzset();
  }
  ZonaHoraria(const ZonaHoraria&) = delete;
  ZonaHoraria& operator=(const ZonaHoraria&) = delete;

 private:
  std::optional<std::string> anterior_;
};

Json ValorDeColumna(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
  }
}

// A connection of its own to the user database, outside the code under test.
class Conexion {
 public:
  explicit Conexion(const fs::path& archivo) {
    sqlite3_open_v2(archivo.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~Conexion() { sqlite3_close(db_); }
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;

  // Runs one statement with ":name" parameters bound from `enlaces`; its rows or
  // SQLite's error text.
  std::expected<std::vector<Json>, std::string> Correr(const std::string& sql,
                                                      const Json& enlaces = Json::object()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    for (auto it = enlaces.begin(); it != enlaces.end(); ++it) {
      const int posicion = sqlite3_bind_parameter_index(stmt, (":" + it.key()).c_str());
      if (it->is_number_integer()) {
        sqlite3_bind_int64(stmt, posicion, it->get<std::int64_t>());
      } else if (it->is_number()) {
        sqlite3_bind_double(stmt, posicion, it->get<double>());
      } else if (it->is_string()) {
        sqlite3_bind_text(stmt, posicion, it->get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    std::vector<Json> filas;
    int paso;
    while ((paso = sqlite3_step(stmt)) == SQLITE_ROW) {
      Json fila = Json::object();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) fila[sqlite3_column_name(stmt, i)] = ValorDeColumna(stmt, i);
      filas.push_back(std::move(fila));
    }
    sqlite3_finalize(stmt);
    if (paso != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    return filas;
  }

  // The result columns of a statement, in order; it is only prepared, never run.
  std::expected<std::vector<std::string>, std::string> Columnas(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::unexpected(std::string(sqlite3_errmsg(db_)));
    }
    std::vector<std::string> nombres;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) nombres.emplace_back(sqlite3_column_name(stmt, i));
    sqlite3_finalize(stmt);
    return nombres;
  }

 private:
  sqlite3* db_ = nullptr;
};

fs::path ArchivoBD(const TempDir& dir) { return dir.path() / "data" / "app.sqlite"; }

// Every schema object and every row of every table, by table. The bookkeeping row
// leaves out `actualizada`, which each installation sets to its own time.
std::map<std::string, std::string> Foto(const TempDir& dir) {
  Conexion bd(ArchivoBD(dir));
  std::map<std::string, std::string> foto;
  auto objetos = bd.Correr("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  if (!objetos) return {{"error", objetos.error()}};
  for (const Json& objeto : *objetos) {
    const std::string nombre = objeto["name"];
    foto["esquema " + nombre] = objeto.dump();
    if (objeto["type"] != "table") continue;
    auto filas = nombre == "_plantillas" ? bd.Correr("SELECT id, version, instalada FROM _plantillas ORDER BY id")
                                         : bd.Correr("SELECT * FROM \"" + nombre + "\" ORDER BY rowid");
    foto["filas " + nombre] = filas ? Json(*filas).dump() : filas.error();
  }
  return foto;
}

// The entries that differ between two snapshots, for a readable failure.
std::string Diferencias(const std::map<std::string, std::string>& antes,
                        const std::map<std::string, std::string>& despues) {
  std::set<std::string> claves;
  for (const auto& [clave, _] : antes) claves.insert(clave);
  for (const auto& [clave, _] : despues) claves.insert(clave);
  std::string texto;
  for (const std::string& clave : claves) {
    const auto a = antes.find(clave);
    const auto d = despues.find(clave);
    const std::string va = a == antes.end() ? "(nada)" : a->second;
    const std::string vd = d == despues.end() ? "(nada)" : d->second;
    if (va != vd) texto += clave + "\n  antes:   " + va + "\n  después: " + vd + "\n";
  }
  return texto;
}

std::vector<std::string> IdsDelCatalogo() {
  std::vector<std::string> ids;
  if (const auto& lista = CatalogoBajoPrueba().Lista(); lista) {
    for (const Plantilla& plantilla : *lista) ids.push_back(plantilla.ID);
  }
  return ids;
}

// ---------------------------------------------------------------------------------
// The catalog as a whole.

TEST(CatalogoDePlantillas, ListsTheNineTemplatesWithTheirProcessesExamplesAndFiles) {
  const auto& lista = CatalogoBajoPrueba().Lista();
  ASSERT_TRUE(lista.has_value()) << lista.error();
  const std::map<std::string, std::size_t> procesos = {
      {"artefactos", 4}, {"colaboracion", 8}, {"comercio", 15}, {"consultorio", 17}, {"financiero", 7},
      {"minegocio", 12}, {"nota", 6},         {"nutrition", 8}, {"trading", 9}};
  std::map<std::string, std::size_t> vistos;
  for (const Plantilla& p : *lista) {
    SCOPED_TRACE(p.ID);
    vistos[p.ID] = p.Procesos.size();
    EXPECT_GE(p.Ejemplos.size(), 4u);
    EXPECT_LE(p.Ejemplos.size(), 8u);
    for (const Ejemplo& ejemplo : p.Ejemplos) EXPECT_GE(ejemplo.FilasMinimas, 1) << ejemplo.Titulo;
    for (const std::string& tabla : p.Tablas) EXPECT_TRUE(tabla == p.ID || tabla.starts_with(p.ID + "_")) << tabla;

    // The four documents and the schema, then exactly one SQL file per process.
    std::vector<std::string> esperados = {"ARQUITECTURA.md", "README.md", "esquema.sql", "plantilla.json"};
    std::set<std::string> de_procesos;
    for (const Proceso& proceso : p.Procesos) {
      EXPECT_EQ(proceso.Archivo, "procesos/" + proceso.Nombre + ".sql");
      de_procesos.insert(proceso.Archivo);
    }
    esperados.insert(esperados.end(), de_procesos.begin(), de_procesos.end());
    auto archivos = p.Archivos();
    ASSERT_TRUE(archivos.has_value()) << archivos.error();
    EXPECT_EQ(*archivos, esperados);
  }
  EXPECT_EQ(vistos, procesos);

  auto artefactos = CatalogoBajoPrueba().Obtener("artefactos");
  ASSERT_TRUE(artefactos.has_value());
  EXPECT_EQ((*artefactos)->Proceso("Registrar").error().message,
            R"(la plantilla artefactos no tiene el proceso "Registrar" (tiene: registrar, listar, ver, borrar))");
}

// The JSON blocks of a README that are calls of a process: objects naming "plantilla".
std::vector<Json> LlamadasDelReadme(const std::string& readme) {
  std::vector<Json> llamadas;
  const std::string apertura = "```json\n";
  for (std::size_t desde = readme.find(apertura); desde != std::string::npos;
       desde = readme.find(apertura, desde)) {
    desde += apertura.size();
    const std::size_t hasta = readme.find("```", desde);
    if (hasta == std::string::npos) break;
    auto bloque = ParseJson(readme.substr(desde, hasta - desde));
    llamadas.push_back(bloque ? *bloque : Json("JSON inválido: " + bloque.error()));
    desde = hasta + 3;
  }
  return llamadas;
}

// A README that shows an example call says which tool takes it, and the call runs on
// a fresh installation: the process exists and accepts exactly those arguments.
TEST(CatalogoDePlantillas, ReadmeExamplesAreCallsOfPlantillasEjecutarThatRun) {
  const auto& lista = CatalogoBajoPrueba().Lista();
  ASSERT_TRUE(lista.has_value()) << lista.error();
  std::set<std::string> con_ejemplo;
  for (const Plantilla& p : *lista) {
    SCOPED_TRACE(p.ID);
    auto readme = p.Leer("README.md");
    ASSERT_TRUE(readme.has_value()) << readme.error();
    const std::vector<Json> llamadas = LlamadasDelReadme(*readme);
    if (llamadas.empty()) continue;
    con_ejemplo.insert(p.ID);
    EXPECT_NE(readme->find("`plantillas_ejecutar`"), std::string::npos);

    const auto carpeta = NuevaCarpeta();
    ASSERT_TRUE(Instalar(carpeta->path(), nullptr, p.ID, CatalogoBajoPrueba()).has_value());
    for (const Json& llamada : llamadas) {
      SCOPED_TRACE(llamada.dump());
      ASSERT_TRUE(llamada.is_object());
      for (auto it = llamada.begin(); it != llamada.end(); ++it) {
        EXPECT_TRUE(it.key() == "plantilla" || it.key() == "proceso" || it.key() == "parametros") << it.key();
      }
      EXPECT_EQ(llamada.value("plantilla", ""), p.ID);
      auto corrida = Ejecutar(carpeta->path(), llamada.value("plantilla", ""), llamada.value("proceso", ""),
                              llamada.value("parametros", Json::object()), CatalogoBajoPrueba());
      EXPECT_TRUE(corrida.has_value()) << corrida.error();
    }
  }
  EXPECT_EQ(con_ejemplo, (std::set<std::string>{"comercio", "financiero", "nutrition"}));
}

class CatalogoPlantillas : public ::testing::TestWithParam<std::string> {};

// Installing again changes no row (the schema is idempotent), the examples run in
// order and give their rows, a reinstall keeps the user's data, and every process
// prepares against the installed schema. Done in each zone of kZonas, since several
// processes group by local day.
TEST_P(CatalogoPlantillas, InstallsTwiceUnchangedAndItsExamplesGiveRows) {
  const std::string& id = GetParam();
  auto buscada = CatalogoBajoPrueba().Obtener(id);
  ASSERT_TRUE(buscada.has_value()) << buscada.error();
  const Plantilla& plantilla = **buscada;
  for (const std::string& zona : kZonas) {
    SCOPED_TRACE("TZ=" + zona);
    ZonaHoraria en_zona(zona);
    const auto carpeta = NuevaCarpeta();
    const TempDir& dir = *carpeta;

    auto primera = Instalar(dir.path(), nullptr, id, CatalogoBajoPrueba());
    ASSERT_TRUE(primera.has_value()) << primera.error();
    EXPECT_FALSE(primera->YaEstaba);
    EXPECT_EQ(primera->Tablas, plantilla.Tablas);
    const auto recien_instalada = Foto(dir);

    auto segunda = Instalar(dir.path(), nullptr, id, CatalogoBajoPrueba());
    ASSERT_TRUE(segunda.has_value()) << segunda.error();
    EXPECT_TRUE(segunda->YaEstaba);
    const auto reinstalada = Foto(dir);
    EXPECT_TRUE(reinstalada == recien_instalada) << Diferencias(recien_instalada, reinstalada);

    for (const Ejemplo& ejemplo : plantilla.Ejemplos) {
      auto corrido = Ejecutar(dir.path(), id, ejemplo.Proceso, ejemplo.Parametros, CatalogoBajoPrueba());
      ASSERT_TRUE(corrido.has_value()) << ejemplo.Titulo << ": " << corrido.error();
      EXPECT_GE(static_cast<std::int64_t>(corrido->Filas.size()), ejemplo.FilasMinimas) << ejemplo.Titulo;
    }

    const auto con_datos = Foto(dir);
    ASSERT_TRUE(Instalar(dir.path(), nullptr, id, CatalogoBajoPrueba()).has_value());
    const auto reinstalada_con_datos = Foto(dir);
    EXPECT_TRUE(reinstalada_con_datos == con_datos) << Diferencias(con_datos, reinstalada_con_datos);

    Conexion bd(ArchivoBD(dir));
    EXPECT_EQ(bd.Correr("PRAGMA foreign_key_check").value_or(std::vector<Json>{Json("error")}), std::vector<Json>{});
    auto integridad = bd.Correr("PRAGMA integrity_check");
    ASSERT_TRUE(integridad.has_value());
    EXPECT_EQ(Json(*integridad).dump(), R"([{"integrity_check":"ok"}])");
    for (const Proceso& proceso : plantilla.Procesos) {
      auto sql = plantilla.Leer(proceso.Archivo);
      ASSERT_TRUE(sql.has_value()) << sql.error();
      auto columnas = bd.Columnas(sentencia(*sql));
      EXPECT_TRUE(columnas.has_value()) << proceso.Nombre << ": " << columnas.error();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogo, CatalogoPlantillas, ::testing::ValuesIn(IdsDelCatalogo()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---------------------------------------------------------------------------------
// The edge cases, one fresh data folder each.

struct CasoLimite {
  std::string plantilla;
  std::string nombre;
  std::string zona;
  std::string titulo;
  Json pasos;
  std::string falla_de_carga;  // the table could not be read
};

void PrintTo(const CasoLimite& caso, std::ostream* salida) { *salida << caso.plantilla << "/" << caso.nombre; }

std::vector<CasoLimite> CargarCasos() {
  const fs::path archivo = fs::path(NEXADEL_SOURCE_DIR) / "tests/catalogo/edge_cases.json";
  auto tabla = ParseJson(ReadTestFile(archivo));
  if (!tabla || !tabla->contains("casos")) {
    const std::string falla = tabla ? std::string("sin \"casos\"") : tabla.error();
    return {{.nombre = "carga", .falla_de_carga = archivo.string() + ": " + falla}};
  }
  std::vector<CasoLimite> casos;
  for (const Json& caso : (*tabla)["casos"]) {
    casos.push_back({caso.value("plantilla", ""), caso.value("nombre", ""), caso.value("tz", "UTC"),
                     caso.value("caso", ""), caso.value("pasos", Json::array()), ""});
  }
  return casos;
}

std::int64_t AhoraMs() { return static_cast<std::int64_t>(std::time(nullptr)) * 1000; }

std::int64_t MedianocheLocalMs() {
  const std::time_t ahora = std::time(nullptr);
  std::tm local = *std::localtime(&ahora);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local)) * 1000;
}

// Replaces the time tokens ("@hoy-30m", "@ahora-40d", ...) by milliseconds.
Json ConHoras(const Json& valor) {
  if (valor.is_object() || valor.is_array()) {
    Json copia = valor;
    for (auto& elemento : copia) elemento = ConHoras(elemento);
    return copia;
  }
  if (!valor.is_string()) return valor;
  static const std::regex kMarca(R"(@(ahora|hoy)(?:([+-])(\d+)([dhms]))?)");
  std::smatch partes;
  const std::string& texto = valor.get_ref<const std::string&>();
  if (!std::regex_match(texto, partes, kMarca)) return valor;
  std::int64_t ms = partes[1] == "ahora" ? AhoraMs() : MedianocheLocalMs();
  if (partes[2].matched) {
    const std::map<std::string, std::int64_t> unidad = {{"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}};
    const std::int64_t desplazamiento = std::stoll(partes[3]) * unidad.at(partes[4]);
    ms += partes[2] == "+" ? desplazamiento : -desplazamiento;
  }
  return ms;
}

bool CumpleCondicion(const Json& condicion, const Json& obtenido) {
  if (condicion.contains("regex")) {
    return obtenido.is_string() &&
           std::regex_match(obtenido.get<std::string>(), std::regex(condicion["regex"].get<std::string>()));
  }
  if (!obtenido.is_number()) return false;
  const double numero = obtenido.get<double>();
  if (condicion.value("entero", false) && !obtenido.is_number_integer()) return false;
  if (condicion.contains("mayor_que") && !(numero > condicion["mayor_que"].get<double>())) return false;
  if (condicion.contains("multiplo_de") &&
      (!obtenido.is_number_integer() || obtenido.get<std::int64_t>() % condicion["multiplo_de"].get<std::int64_t>() != 0)) {
    return false;
  }
  if (condicion.contains("entre") &&
      !(numero >= condicion["entre"][0].get<double>() && numero <= condicion["entre"][1].get<double>())) {
    return false;
  }
  return true;
}

bool Coincide(const Json& esperado, const Json& obtenido) {
  if (esperado.is_object()) return CumpleCondicion(esperado, obtenido);
  if (esperado.is_number_float()) {
    if (!obtenido.is_number()) return false;
    const double a = esperado.get<double>();
    const double b = obtenido.get<double>();
    return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a));
  }
  if (esperado.is_number_integer()) {
    return obtenido.is_number_integer() && obtenido.get<std::int64_t>() == esperado.get<std::int64_t>();
  }
  return esperado == obtenido;
}

void RevisarFila(const Json& esperada, const Json& fila, std::size_t indice) {
  for (auto it = esperada.begin(); it != esperada.end(); ++it) {
    if (!fila.contains(it.key())) {
      ADD_FAILURE() << "la fila " << indice << " no trae la columna " << it.key() << ": " << fila.dump();
    } else {
      EXPECT_TRUE(Coincide(*it, fila[it.key()]))
          << "fila " << indice << ", " << it.key() << ": se esperaba " << it->dump() << ", vino " << fila[it.key()].dump();
    }
  }
}

void RevisarPaso(const Json& esperado, const std::expected<std::vector<Json>, std::string>& resultado,
                 const std::expected<std::vector<std::string>, std::string>& columnas) {
  if (esperado.contains("error") || esperado.contains("error_empieza")) {
    ASSERT_FALSE(resultado.has_value()) << "se esperaba un error y vinieron " << Json(*resultado).dump();
    if (esperado.contains("error")) {
      EXPECT_EQ(resultado.error(), esperado["error"].get<std::string>());
    }
    if (esperado.contains("error_empieza")) {
      EXPECT_TRUE(resultado.error().starts_with(esperado["error_empieza"].get<std::string>())) << resultado.error();
    }
    return;
  }
  ASSERT_TRUE(resultado.has_value()) << resultado.error();
  const std::vector<Json>& filas = *resultado;
  const std::string vistas = Json(filas).dump();
  if (esperado.contains("filas")) {
    EXPECT_EQ(filas.size(), esperado["filas"].get<std::size_t>()) << vistas;
  }
  if (esperado.contains("fila")) {
    ASSERT_FALSE(filas.empty()) << "se esperaba al menos una fila";
    RevisarFila(esperado["fila"], filas[0], 0);
  }
  if (esperado.contains("filas_son")) {
    const Json& esperadas = esperado["filas_son"];
    ASSERT_EQ(filas.size(), esperadas.size()) << vistas;
    for (std::size_t i = 0; i < filas.size(); ++i) RevisarFila(esperadas[i], filas[i], i);
  }
  if (esperado.contains("columnas")) {
    const auto orden = esperado["columnas"].get<std::vector<std::string>>();
    ASSERT_TRUE(columnas.has_value()) << columnas.error();
    EXPECT_EQ(*columnas, orden);
    if (!filas.empty()) {
      std::set<std::string> en_la_fila;
      for (auto it = filas[0].begin(); it != filas[0].end(); ++it) en_la_fila.insert(it.key());
      EXPECT_EQ(en_la_fila, std::set<std::string>(orden.begin(), orden.end()));
    }
  }
}

class CatalogoCasosLimite : public ::testing::TestWithParam<CasoLimite> {};

TEST_P(CatalogoCasosLimite, EveryStepGivesItsRowsOrItsError) {
  const CasoLimite& caso = GetParam();
  ASSERT_TRUE(caso.falla_de_carga.empty()) << caso.falla_de_carga;
  SCOPED_TRACE(caso.plantilla + ": " + caso.titulo + " (TZ=" + caso.zona + ")");
  ZonaHoraria en_zona(caso.zona);
  const auto carpeta = NuevaCarpeta();
  const TempDir& dir = *carpeta;
  auto instalada = Instalar(dir.path(), nullptr, caso.plantilla, CatalogoBajoPrueba());
  ASSERT_TRUE(instalada.has_value()) << instalada.error();
  auto buscada = CatalogoBajoPrueba().Obtener(caso.plantilla);
  ASSERT_TRUE(buscada.has_value()) << buscada.error();
  const Plantilla& plantilla = **buscada;

  int numero = 0;
  for (const Json& paso : caso.pasos) {
    ++numero;
    const Json esperado = ConHoras(paso["esperado"]);
    if (paso.value("instalar", false)) {
      SCOPED_TRACE("paso " + std::to_string(numero) + ": instalar otra vez");
      auto reinstalada = Instalar(dir.path(), nullptr, caso.plantilla, CatalogoBajoPrueba());
      RevisarPaso(esperado,
                  reinstalada ? std::expected<std::vector<Json>, std::string>(std::vector<Json>{})
                              : std::unexpected(reinstalada.error().message),
                  std::unexpected(std::string("sin columnas")));
      continue;
    }
    Conexion bd(ArchivoBD(dir));
    if (paso.contains("sql")) {
      const std::string sql = paso["sql"];
      SCOPED_TRACE("paso " + std::to_string(numero) + ": " + sql);
      auto resultado = bd.Correr(sql, ConHoras(paso.value("enlaces", Json::object())));
      RevisarPaso(esperado, resultado, bd.Columnas(sql));
      continue;
    }
    const std::string proceso = paso["proceso"];
    const Json argumentos = ConHoras(paso.value("argumentos", Json::object()));
    SCOPED_TRACE("paso " + std::to_string(numero) + ": " + proceso + " " + argumentos.dump());
    auto corrido = Ejecutar(dir.path(), caso.plantilla, proceso, argumentos, CatalogoBajoPrueba());
    std::expected<std::vector<Json>, std::string> resultado =
        corrido ? std::expected<std::vector<Json>, std::string>(corrido->Filas)
                : std::unexpected(corrido.error().message);
    std::expected<std::vector<std::string>, std::string> columnas = std::unexpected(std::string("sin proceso"));
    if (auto declarado = plantilla.Proceso(proceso); declarado) {
      if (auto sql = plantilla.Leer((*declarado)->Archivo); sql) columnas = bd.Columnas(sentencia(*sql));
    }
    RevisarPaso(esperado, resultado, columnas);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogo, CatalogoCasosLimite, ::testing::ValuesIn(CargarCasos()),
                         [](const ::testing::TestParamInfo<CasoLimite>& info) {
                           return info.param.plantilla.empty() ? info.param.nombre
                                                               : info.param.plantilla + "_" + info.param.nombre;
                         });

}  // namespace
}  // namespace nexadel::plantillas
