/*
 * Tests installing templates into a user's folder and running their processes on the SQLite
 * database kept there. InstalarBien installs, Correr runs a process, and a separate Sqlite
 * connection inspects or alters the tables from outside. An installation commits its database part
 * first and copies the files to apps afterwards, so the failure tests check what is left behind
 * when either part breaks. Processes run only once their template is installed, which is why most
 * tests begin with InstalarBien.
 */
#include "plantillas/instalacion.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "plantillas/base_datos.h"
#include "plantillas/catalogo_de_prueba.h"
#include "support/temp_dir.h"

namespace nexadel::plantillas {
namespace {

namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::TempDir;
using testing::WriteTestFile;

constexpr char kEnlace[] = "la BD del usuario no puede ser un enlace simbólico";

// A direct connection for checks and set-up, outside the code under test.
class Sqlite {
 public:
  // sqlite3_open creates a missing file, so a test that cares whether the database exists must
  // check that before opening one of these.
  explicit Sqlite(const fs::path& archivo) { sqlite3_open(archivo.string().c_str(), &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  // ASSERT_EQ needs a function that returns void. On failure it leaves Exec but not the calling
  // test, which carries on.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  }
  // Gives the first column of the first row, or -1 when there is no row. SQL that does not prepare
  // also ends as -1: stmt stays null, sqlite3_step reports misuse and sqlite3_finalize accepts
  // null. A query whose valid answer may be -1 cannot be told apart from these.
  std::int64_t Entero(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    std::int64_t valor = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) valor = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return valor;
  }

 private:
  sqlite3* db_ = nullptr;
};

const Catalogo& Financiero() { return CatalogoSoloFinanciero(); }

// Takes the expected copies from the catalog, so adding a file to a template does not break the
// tests. README.md of financiero becomes apps/financiero/README.md. The order of Archivos is kept,
// because callers compare whole vectors and pick files by index. The id must exist in the catalog,
// as the results are opened unchecked.
std::vector<std::string> ArchivosCopiados(const std::string& id, const Catalogo& catalogo) {
  std::vector<std::string> rutas;
  const auto archivos = (*catalogo.Obtener(id))->Archivos();
  for (const std::string& archivo : *archivos) rutas.push_back("apps/" + id + "/" + archivo);
  return rutas;
}

// GoogleTest builds a new object for each test, so dir_ starts as a fresh folder and no
// installation carries over from one test to the next.
class InstalacionTest : public ::testing::Test {
 protected:
  // EXPECT is used because the function returns a value, which ASSERT does not allow. If the
  // installation fails, the test is marked as failed and goes on with an empty result. The null
  // writer leaves the copying to Instalar itself.
  ResultadoInstalar InstalarBien(const std::string& id = "financiero", const Catalogo& catalogo = Financiero()) {
    auto resultado = Instalar(dir_.path(), nullptr, id, catalogo);
    EXPECT_TRUE(resultado.has_value()) << resultado.error();
    return resultado.value_or(ResultadoInstalar{});
  }
  // Returns the result unchecked, since many tests want the error.
  Result<ResultadoEjecutar> Correr(const std::string& proceso, const Json& argumentos = {},
                                   const std::string& id = "financiero", const Catalogo& catalogo = Financiero()) {
    return Ejecutar(dir_.path(), id, proceso, argumentos, catalogo);
  }
  fs::path BD() const { return dir_.path() / "data" / "app.sqlite"; }

  TempDir dir_;
};

TEST_F(InstalacionTest, NothingInstalledInAFreshFolderAndNoDatabaseCreated) {
  auto instaladas = Instaladas(dir_.path());
  ASSERT_TRUE(instaladas.has_value());
  EXPECT_TRUE(instaladas->empty());
  EXPECT_EQ(Correr("saldo").error().message,
            "la plantilla financiero no está instalada en tu carpeta: usa plantillas_instalar primero");
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(InstalacionTest, FirstInstallationCreatesTablesRowAndCopies) {
  const ResultadoInstalar r = InstalarBien();
  EXPECT_EQ(r.Plantilla, "financiero");
  EXPECT_EQ(r.Version, 1);
  EXPECT_FALSE(r.YaEstaba);
  EXPECT_EQ(r.Carpeta, "apps/financiero");
  EXPECT_EQ(r.BD, "data/app.sqlite");
  EXPECT_EQ(r.Tablas, (std::vector<std::string>{"financiero", "financiero_total"}));
  EXPECT_EQ(r.Escritos, ArchivosCopiados("financiero", Financiero()));
  EXPECT_TRUE(r.Conservados.empty());
  EXPECT_EQ(r.Procesos.front(), "registrar");
  EXPECT_EQ(r.Procesos.size(), (*Financiero().Obtener("financiero"))->Procesos.size());

  const OrderedJson json = ComoJson(r);
  // An empty list of kept files is left out of the JSON, whereas ya_estaba appears even when
  // false.
  EXPECT_FALSE(json.contains("archivos_conservados"));
  EXPECT_EQ(Dump(json["ya_estaba"]), "false");

  // Copies are byte for byte the catalog's files, with the usual permission bits.
  const Plantilla& p = **Financiero().Obtener("financiero");
  EXPECT_EQ(ReadTestFile(dir_.path() / "apps/financiero/esquema.sql"), *p.Leer("esquema.sql"));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The
  // permission checks then hold under any mask: with 022 a file is expected as 0644, with 077 as
  // 0600.
  const mode_t mascara = ::umask(0);
  ::umask(mascara);
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "apps/financiero/procesos/saldo.sql").string().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mascara);
  ASSERT_EQ(::stat((dir_.path() / "apps/financiero/procesos").string().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755 & ~mascara);
  ASSERT_EQ(::stat((dir_.path() / "data").string().c_str(), &info), 0);
  // The folder of the database starts from 0700, tighter than the 0755 of the copied folders.
  EXPECT_EQ(info.st_mode & 0777, 0700 & ~mascara);

  Sqlite bd(BD());
  EXPECT_EQ(bd.Entero("SELECT version FROM _plantillas WHERE id='financiero'"), 1);
  // The schema itself must create the totals row, as no process has run yet.
  EXPECT_EQ(bd.Entero("SELECT COUNT(*) FROM financiero_total WHERE id=1 AND total=0"), 1);
  auto instaladas = Instaladas(dir_.path());
  ASSERT_EQ(instaladas->size(), 1u);
  EXPECT_EQ((*instaladas)[0].ID, "financiero");
  EXPECT_EQ((*instaladas)[0].Version, 1);
  EXPECT_EQ((*instaladas)[0].InstaladaMs, bd.Entero("SELECT instalada FROM _plantillas"));
}

TEST_F(InstalacionTest, SecondInstallationKeepsFilesAndFirstTime) {
  InstalarBien();
  Sqlite bd(BD());
  // Moving both times back to 1000 makes the outcome clear without waiting for the clock: after
  // the second installation instalada must still be 1000 and actualizada must be larger.
  bd.Exec("UPDATE _plantillas SET instalada = 1000, actualizada = 1000");
  auto r = InstalarBien();
  EXPECT_TRUE(r.YaEstaba);
  EXPECT_TRUE(r.Escritos.empty());
  EXPECT_EQ(r.Conservados, ArchivosCopiados("financiero", Financiero()));
  // Unlike the kept files, the written ones are listed in the JSON even when there are none.
  EXPECT_EQ(Dump(ComoJson(r)["archivos_escritos"]), "[]");
  EXPECT_EQ(bd.Entero("SELECT instalada FROM _plantillas"), 1000);
  EXPECT_GT(bd.Entero("SELECT actualizada FROM _plantillas"), 1000);
}

TEST_F(InstalacionTest, ReinstallationWritesOnlyTheMissingFileAndKeepsUserEdits) {
  InstalarBien();
  // One copy is deleted and another edited. The missing one must come back, and the edited one
  // must survive although it differs from the catalog.
  fs::remove(dir_.path() / "apps/financiero/procesos/saldo.sql");
  WriteTestFile(dir_.path() / "apps/financiero/README.md", "mis notas");
  auto r = InstalarBien();
  EXPECT_EQ(r.Escritos, std::vector<std::string>{"apps/financiero/procesos/saldo.sql"});
  EXPECT_EQ(r.Conservados.size(), ArchivosCopiados("financiero", Financiero()).size() - 1);
  EXPECT_EQ(ReadTestFile(dir_.path() / "apps/financiero/README.md"), "mis notas");
}

TEST_F(InstalacionTest, NewerInstalledVersionIsRefusedAndNothingChanges) {
  InstalarBien();
  Sqlite bd(BD());
  // The catalog offers version 1, so a stored 2 makes the installed template the newer one. The
  // old time and the README removed below act as markers: a refused installation may neither
  // update the row nor restore the file.
  bd.Exec("UPDATE _plantillas SET version = 2, actualizada = 1000");
  fs::remove(dir_.path() / "apps/financiero/README.md");
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "financiero", Financiero()).error().message,
            "ya tienes la versión 2 de financiero, más nueva que la del catálogo (1)");
  EXPECT_EQ(bd.Entero("SELECT version FROM _plantillas"), 2);
  EXPECT_EQ(bd.Entero("SELECT actualizada FROM _plantillas"), 1000);
  EXPECT_FALSE(fs::exists(dir_.path() / "apps/financiero/README.md"));
}

TEST_F(InstalacionTest, DatabaseFailuresRollTheWholeInstallationBack) {
  auto catalogo = CatalogoDeFixture("ejecucion");
  // roto fails while its SQL runs. incompleta runs to the end but lacks a table it declares, which
  // is noticed only afterwards, so both must undo work already begun.
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "roto", *catalogo).error().message,
            R"(no se pudieron crear las tablas de roto: near "TABLA": syntax error)");
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "incompleta", *catalogo).error().message,
            "el esquema de incompleta no creó la tabla incompleta_falta");
  Sqlite bd(BD());
  // sqlite_master lists every table and index, so zero means that the _plantillas table is gone as
  // well, not just the template's own.
  EXPECT_EQ(bd.Entero("SELECT COUNT(*) FROM sqlite_master"), 0);
  // Files are copied only after the database part succeeds, so not even the folder exists.
  EXPECT_FALSE(fs::exists(dir_.path() / "apps"));
  EXPECT_TRUE(Instaladas(dir_.path())->empty());
}

TEST_F(InstalacionTest, InstallationChecks) {
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "nada", Financiero()).error().message,
            R"(no existe la plantilla "nada" (usa plantillas_lista))");
  EXPECT_EQ(Instalar("", nullptr, "financiero", Financiero()).error().message, "sin carpeta de usuario");
}

TEST_F(InstalacionTest, FailingWriterLeavesTheDatabasePartAndAReinstallCompletesTheCopy) {
  int llamadas = 0;
  std::vector<std::string> rutas;
  // Takes the place of the built-in copying: the first call writes its file and the second fails,
  // so exactly one copy is on disk when Instalar gives up. Only paths that were written are
  // recorded.
  const EscritorArchivo falla_al_segundo = [&](std::string_view ruta, std::string_view bytes) -> Result<void> {
    if (++llamadas == 2) return Fail(ErrorKind::kIo, "disco lleno");
    rutas.emplace_back(ruta);
    WriteTestFile(dir_.path() / fs::path(ruta), std::string(bytes));
    return {};
  };
  const auto todos = ArchivosCopiados("financiero", Financiero());
  EXPECT_EQ(Instalar(dir_.path(), falla_al_segundo, "financiero", Financiero()).error().message,
            "no se pudo copiar " + todos[1] + ": disco lleno");
  EXPECT_EQ(rutas, std::vector<std::string>{todos[0]});
  EXPECT_EQ(Instaladas(dir_.path())->size(), 1u);

  // This time the built-in copying is used. The file left by the failed attempt counts as kept,
  // and everything from the second one on is written.
  auto r = InstalarBien();
  EXPECT_EQ(r.Conservados, std::vector<std::string>{todos[0]});
  EXPECT_EQ(r.Escritos, std::vector<std::string>(todos.begin() + 1, todos.end()));
}

TEST_F(InstalacionTest, CopyCannotLeaveTheDataFolderThroughALink) {
  TempDir fuera;
  // apps already exists as a link to a folder outside, so the very first copy must fail.
  fs::create_directory_symlink(fuera.path(), dir_.path() / "apps");
  const auto todos = ArchivosCopiados("financiero", Financiero());
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "financiero", Financiero()).error().message,
            "no se pudo copiar " + todos[0] + ": open apps: path escapes from parent");
  EXPECT_TRUE(fs::is_empty(fuera.path()));
  // The database part stays committed.
  EXPECT_EQ(Instaladas(dir_.path())->size(), 1u);
}

TEST_F(InstalacionTest, SymbolicLinksToTheDatabaseAreRefused) {
  InstalarBien();
  TempDir otra;
  // The real database is moved away and linked back. The link leads to a valid file with
  // financiero installed, so the link itself is the only reason left for refusing it.
  fs::rename(BD(), otra.path() / "app.sqlite");
  fs::create_symlink(otra.path() / "app.sqlite", BD());
  EXPECT_EQ(Instaladas(dir_.path()).error().message, kEnlace);
  EXPECT_EQ(Instalar(dir_.path(), nullptr, "financiero", Financiero()).error().message, kEnlace);
  EXPECT_EQ(Correr("saldo").error().message, kEnlace);
  EXPECT_EQ(AbrirBD(dir_.path()).error().message, kEnlace);

  TempDir raiz;
  // The same refusal applies when the data folder is the link and the file inside it is a real
  // one.
  fs::create_directory_symlink(otra.path(), raiz.path() / "data");
  EXPECT_EQ(AbrirBD(raiz.path()).error().message, kEnlace);
}

TEST_F(InstalacionTest, FinancieroKeepsItsRunningBalance) {
  InstalarBien();
  ASSERT_TRUE(Correr("registrar", {{"tipo", "ingreso"}, {"monto", 1000}, {"categoria", "sueldo"}}).has_value());
  // A null for an optional parameter is accepted, and the row comes back with an empty categoria.
  // For a required one it counts as missing, as the argument table below shows.
  auto egreso = Correr("registrar", {{"tipo", "egreso"}, {"monto", 250}, {"categoria", nullptr}});
  ASSERT_TRUE(egreso.has_value()) << egreso.error();
  ASSERT_EQ(egreso->Filas.size(), 1u);
  EXPECT_EQ(egreso->Filas[0]["categoria"], "");
  EXPECT_TRUE(egreso->Filas[0]["id"].is_number_integer());
  auto listados = Correr("listar");
  ASSERT_TRUE(listados.has_value()) << listados.error();
  // The amounts were passed as the integers 1000 and 250, yet monto comes back as a floating-point
  // number.
  EXPECT_TRUE(listados->Filas[0]["monto"].is_number_float());
  auto saldo = Correr("saldo");
  ASSERT_TRUE(saldo.has_value()) << saldo.error();
  // 1000 in and 250 out leave 750.
  EXPECT_EQ(saldo->Filas[0]["saldo"], 750.0);
  EXPECT_EQ(saldo->Filas[0]["movimientos"], 2);
}

TEST_F(InstalacionTest, CheckViolationsGetTheFriendlyMessage) {
  InstalarBien();
  // The amount -5 breaks the CHECK for an egreso but is accepted further down for an ahorro, so
  // the rule depends on tipo. Only the start of the message is compared, because SQLite's text
  // follows it.
  auto negativo = Correr("registrar", {{"tipo", "egreso"}, {"monto", -5}});
  ASSERT_FALSE(negativo.has_value());
  EXPECT_TRUE(
      negativo.error().message.starts_with("los datos no cumplen las reglas de la plantilla: CHECK constraint failed"))
      << negativo.error();
  EXPECT_TRUE(Correr("registrar", {{"tipo", "ahorro"}, {"monto", -5}}).has_value());
}

TEST_F(InstalacionTest, OtherSqliteErrorsPassUnchanged) {
  InstalarBien();
  Sqlite bd(BD());
  // RAISE(ABORT) is a constraint error in SQLite just like a failed CHECK, yet the trigger's own
  // text must arrive without the friendly prefix.
  bd.Exec("CREATE TRIGGER bloqueo BEFORE INSERT ON financiero BEGIN SELECT RAISE(ABORT, 'la caja está cerrada'); END");
  EXPECT_EQ(Correr("registrar", {{"tipo", "ingreso"}, {"monto", 1}}).error().message, "la caja está cerrada");
  // The row in _plantillas stays, so the template still counts as installed and the error comes
  // from the SQL itself.
  bd.Exec("DROP TRIGGER bloqueo; DROP TABLE financiero");
  EXPECT_EQ(Correr("saldo").error().message, "no such table: financiero");
}

TEST_F(InstalacionTest, ArgumentsAreCheckedAndTyped) {
  InstalarBien();
  const Plantilla& p = **Financiero().Obtener("financiero");
  // The descriptions are read from the catalog, so rewording them there does not break the
  // expected messages.
  const std::string tipo_descripcion = (*p.Proceso("registrar"))->Parametros.at("tipo").Descripcion;
  const std::string texto_descripcion = (*p.Proceso("buscar"))->Parametros.at("texto").Descripcion;
  // All cases run in order on one database, and those that succeed leave their rows behind. Values
  // are not converted to fit: the texts "100" and "2" and the value true are refused as numbers,
  // and 5 is refused as text.
  struct Caso {
    std::string proceso;
    Json argumentos;
    std::string error;  // empty: it runs
  } casos[] = {
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"descripcion", std::string(4000, 'x')}}, ""},
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"descripcion", std::string(4001, 'x')}},
       "descripcion pasa de 4000 caracteres"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"descripcion", [] {
                       std::string texto;
                       // The limit is measured in bytes: 2001 letters of two bytes each in UTF-8
                       // make 4002, which is over 4000 although the text has far fewer characters.
                       for (int i = 0; i < 2001; ++i) texto += "é";
                       return texto;
                     }()}},
       "descripcion pasa de 4000 caracteres"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"fecha_ms", 2.5}}, "fecha_ms debe ser entero"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"fecha_ms", "2"}}, "fecha_ms debe ser un número"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", "100"}}, "monto debe ser un número"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", true}}, "monto debe ser un número"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", Json::object()}}, "monto debe ser un número"},
      {"registrar", {{"tipo", "otro"}, {"monto", 1}}, "tipo debe ser uno de: ingreso, egreso, ahorro, meta, inversion"},
      {"registrar", {{"tipo", " ingreso"}, {"monto", 1}}, "tipo debe ser uno de: ingreso, egreso, ahorro, meta, inversion"},
      {"registrar", {{"tipo", 5}, {"monto", 1}}, "tipo debe ser texto"},
      {"registrar", {{"tipo", nullptr}, {"monto", 1}}, "falta el parámetro tipo (" + tipo_descripcion + ")"},
      {"registrar", {{"monto", 1}}, "falta el parámetro tipo (" + tipo_descripcion + ")"},
      // The first failing parameter in name order is reported.
      {"registrar", {{"tipo", 5}, {"monto", "x"}}, "monto debe ser un número"},
      {"registrar", {{"tipo", "ingreso"}, {"monto", 1}, {"extra", 1}}, R"(el proceso registrar no acepta el parámetro "extra")"},
      {"buscar", Json(), "falta el parámetro texto (" + texto_descripcion + ")"},
      {"buscar", Json::array({"x"}), "falta el parámetro texto (" + texto_descripcion + ")"},
      {"saldo", {{"nada", nullptr}}, R"(el proceso saldo no acepta el parámetro "nada")"},
      {"no_existe", Json(), ""},
  };
  for (const Caso& caso : casos) {
    auto resultado = Correr(caso.proceso, caso.argumentos);
    // The unknown process is told apart by its name, since its empty error would otherwise mean
    // that it should run. Its message goes on to list the processes, so only the start is
    // compared.
    if (caso.proceso == "no_existe") {
      EXPECT_TRUE(
          resultado.error().message.starts_with(R"(la plantilla financiero no tiene el proceso "no_existe" (tiene: )"));
    } else if (caso.error.empty()) {
      EXPECT_TRUE(resultado.has_value()) << Dump(caso.argumentos) << ": " << resultado.error();
    } else {
      // A case that wrongly succeeds is shown as a fixed text, because there is no error to read.
      EXPECT_EQ(resultado ? std::string("(sin error)") : resultado.error().message, caso.error)
          << Dump(caso.argumentos);
    }
  }
}

TEST_F(InstalacionTest, WholeNumbersBindAsIntegers) {
  auto catalogo = CatalogoDeFixture("ejecucion");
  InstalarBien("tipos", *catalogo);
  // The values are read back by position, so this order matters. 2.0 and -0.0 are whole and must
  // be stored as integers. 1e300 and 18446744073709551615 are whole too, but lie above the signed
  // 64-bit maximum of 9223372036854775807.
  for (const Json& valor : {Json(2.0), Json(3), Json(-0.0), Json(1e300), Json(18446744073709551615u)}) {
    auto guardado = Correr("guardar", {{"valor", valor}}, "tipos", *catalogo);
    ASSERT_TRUE(guardado.has_value()) << guardado.error();
    EXPECT_TRUE(guardado->Filas.empty());
  }
  auto leidos = Correr("leer", Json(), "tipos", *catalogo);
  ASSERT_TRUE(leidos.has_value());
  ASSERT_EQ(leidos->Filas.size(), 5u);
  EXPECT_EQ(leidos->Filas[0]["clase"], "integer");
  EXPECT_EQ(leidos->Filas[0]["valor"], 2);
  EXPECT_EQ(leidos->Filas[1]["valor"], 3);
  EXPECT_EQ(leidos->Filas[2]["clase"], "integer");
  // Beyond the 64-bit range a whole number is kept as a real.
  EXPECT_EQ(leidos->Filas[3]["clase"], "real");
  EXPECT_EQ(leidos->Filas[4]["clase"], "real");
}

TEST_F(InstalacionTest, RowsKeepTheirStorageClasses) {
  auto catalogo = CatalogoDeFixture("ejecucion");
  InstalarBien("tipos", *catalogo);
  auto r = Correr("valores", Json(), "tipos", *catalogo);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->Filas.size(), 1u);
  const Json& fila = r->Filas[0];
  EXPECT_TRUE(fila["entero"].is_number_integer());
  EXPECT_EQ(fila["entero"], 42);
  EXPECT_TRUE(fila["real"].is_number_float());
  EXPECT_EQ(fila["texto"], "texto");
  EXPECT_TRUE(fila["nulo"].is_null());
  // The length is given explicitly because the string would otherwise end at the zero byte and
  // hold only AB.
  EXPECT_EQ(fila["blob"], std::string("AB\0C", 4));
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(fila["grande"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(fila["repetida"], 2);
  // The columns of a row come out in alphabetical order, not in the order of the query, while
  // plantilla, proceso and filas keep their fixed places.
  EXPECT_EQ(Dump(ComoJson(*r)), R"({"plantilla":"tipos","proceso":"valores","filas":[{"blob":"AB\u0000C","entero":42,)"
                                R"("grande":9007199254740993,"nulo":null,"real":2.5,"repetida":2,"texto":"texto"}]})");
}

TEST_F(InstalacionTest, AtMostFiveHundredRowsComeBack) {
  InstalarBien();
  Sqlite bd(BD());
  // The recursive query counts from 1 to 501 and adds one income for each number, which is one row
  // more than a result may hold.
  bd.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
          "INSERT INTO financiero (tipo, monto, date) SELECT 'ingreso', 1.0, i FROM n");
  auto quinientas = Correr("listar", {{"limite", 500}});
  ASSERT_TRUE(quinientas.has_value()) << quinientas.error();
  EXPECT_EQ(quinientas->Filas.size(), 500u);
  // Exactly 500 rows are all there is to return here, so reaching the limit does not by itself
  // count as cutting the result.
  EXPECT_FALSE(quinientas->Truncado);
  EXPECT_FALSE(ComoJson(*quinientas).contains("truncado"));
  auto todas = Correr("listar", {{"limite", 501}});
  // The query yields 501 rows; the last is dropped and the flag set. In the JSON truncado appears
  // only in this second case.
  EXPECT_EQ(todas->Filas.size(), 500u);
  EXPECT_TRUE(todas->Truncado);
  EXPECT_EQ(ComoJson(*todas)["truncado"], true);
}

}  // namespace
}  // namespace nexadel::plantillas
