/*
 * Installs a template into the user's folder and reports what is installed there. The database
 * part runs first, in a single transaction that creates the tables and records the version in
 * _plantillas; after the commit the connection is closed and the files are copied. The two parts
 * fill the same result record as they go. A failure while copying does not undo the committed
 * database part, and a later call keeps the files it finds in place. The listing on an open
 * connection is separate from the one that opens its own, so that running a process can check the
 * installation on the connection it uses.
 */
#include "plantillas/instalacion.h"

#include <chrono>
#include <system_error>

#include "common/files.h"
#include "plantillas/base_datos.h"
#include "plantillas/internos.h"
#include "platform/confined_file.h"

namespace nexadel::plantillas {
namespace fs = std::filesystem;
namespace {

// Run at each installation, hence IF NOT EXISTS. InstaladasEn looks for this table by its literal
// name, so the two must change together.
constexpr std::string_view kCrearTablaPlantillas =
    "CREATE TABLE IF NOT EXISTS _plantillas (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  version INTEGER NOT NULL,\n"
    "  instalada INTEGER NOT NULL,\n"
    "  actualizada INTEGER NOT NULL\n"
    ")";

// On a repeat, instalada is left out of the update and keeps the first date: installing at 1000
// and again at 2000 leaves instalada 1000 and actualizada 2000.
constexpr std::string_view kRegistrarInstalacion =
    "INSERT INTO _plantillas (id, version, instalada, actualizada) VALUES (?, ?, ?, ?)\n"
    "\t\tON CONFLICT(id) DO UPDATE SET version=excluded.version, actualizada=excluded.actualizada";

std::int64_t AhoraMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One value from a single-row query, or nothing when it yields no row.
Result<std::optional<std::int64_t>> EnteroDe(BaseDatos& bd, std::string_view sql, const ValorSQL& argumento = {}) {
  auto consulta = Consulta::Preparar(bd, sql);
  if (!consulta) return Falla(consulta.error());
  // Placeholders are numbered from 1, while the result columns read below are numbered from 0.
  consulta->Enlazar(1, argumento);
  switch (consulta->Avanzar()) {
    case Consulta::Paso::kFila: return consulta->Entero(0);
    // No row is a success with an empty optional, apart from a failure, so callers test the Result
    // first and the optional inside it second.
    case Consulta::Paso::kFin: return std::nullopt;
    case Consulta::Paso::kError: break;
  }
  return Falla(ErrorKind::kIo, bd.UltimoError());
}

// Rolls the transaction back unless it was committed.
class Transaccion {
 public:
  explicit Transaccion(BaseDatos& bd) : bd_(bd) {}
  ~Transaccion() {
    // Covers each early return of InstalarEnBD. A destructor cannot report a failure, so the
    // result is discarded on purpose.
    if (abierta_) (void)bd_.Script("ROLLBACK");
  }
  // IMMEDIATE takes the write lock up front: a deferred transaction that reads first
  // could not wait for another writer and would fail at once with "database is locked".
  Result<void> Comenzar() {
    auto comenzada = bd_.Script("BEGIN IMMEDIATE");
    // Set only when BEGIN succeeded; otherwise the destructor would issue a ROLLBACK with no
    // transaction of its own open.
    abierta_ = comenzada.has_value();
    return comenzada;
  }
  Result<void> Confirmar() {
    auto confirmada = bd_.Script("COMMIT");
    // A failed COMMIT leaves the flag set, so the destructor still rolls back.
    if (confirmada) abierta_ = false;
    return confirmada;
  }

 private:
  BaseDatos& bd_;
  bool abierta_ = false;
};

// Steps 6 to 12: the database part of an installation, all or nothing.
Result<void> InstalarEnBD(BaseDatos& bd, const Plantilla& plantilla, const std::string& esquema,
                          ResultadoInstalar& resultado) {
  // Declared before the statements below, so it is destroyed after them: on an early return the
  // rollback runs once registro is gone.
  Transaccion transaccion(bd);
  if (auto comenzada = transaccion.Comenzar(); !comenzada) return comenzada;
  if (auto creada = bd.Script(kCrearTablaPlantillas); !creada) return creada;

  auto instalada = EnteroDe(bd, "SELECT version FROM _plantillas WHERE id=?", plantilla.ID);
  if (!instalada) return Falla(instalada.error());
  if (instalada->has_value()) {
    resultado.YaEstaba = true;
    // Only a downgrade is refused. With version 2 in the catalog, an installed 3 stops here,
    // before the schema has run, while an installed 1 or 2 goes on and is registered again.
    if (**instalada > plantilla.Version) {
      return Falla(ErrorKind::kInvalidArgument, "ya tienes la versión " + std::to_string(**instalada) + " de " +
                                                    plantilla.ID + ", más nueva que la del catálogo (" +
                                                    std::to_string(plantilla.Version) + ")");
    }
  }

  // The schema runs again on a repeated installation, so it has to tolerate tables that already
  // exist; a plain CREATE TABLE would fail. It must not contain BEGIN or COMMIT either: it runs
  // inside this transaction, which the first cannot nest in and the second would end early.
  if (auto tablas = bd.Script(esquema); !tablas) {
    return Falla(tablas.error().Within("no se pudieron crear las tablas de " + plantilla.ID));
  }

  auto registro = Consulta::Preparar(bd, kRegistrarInstalacion);
  if (!registro) return Falla(registro.error());
  const std::int64_t ahora = AhoraMs();
  registro->Enlazar(1, plantilla.ID);
  registro->Enlazar(2, plantilla.Version);
  registro->Enlazar(3, ahora);
  registro->Enlazar(4, ahora);
  if (registro->Avanzar() == Consulta::Paso::kError) return Falla(ErrorKind::kIo, bd.UltimoError());

  // Compares the declared tables with what the database really holds, before the commit, so a
  // missing one undoes the tables and the registration together. The comparison is case-sensitive:
  // a declared "Clientes" does not match a table created as "clientes".
  for (const std::string& tabla : plantilla.Tablas) {
    auto cuenta = EnteroDe(bd, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", tabla);
    if (!cuenta) return Falla(cuenta.error());
    if (cuenta->value_or(0) == 0)
      return Falla(ErrorKind::kInvalidArgument, "el esquema de " + plantilla.ID + " no creó la tabla " + tabla);
    resultado.Tablas.push_back(tabla);
  }
  return transaccion.Confirmar();
}

// Steps 13 to 15: copies every file of the template that is not there yet.
Result<void> CopiarArchivos(const fs::path& raiz, const Plantilla& plantilla, const EscritorArchivo& escritor,
                            ResultadoInstalar& resultado) {
  auto archivos = plantilla.Archivos();
  if (!archivos) return Falla(archivos.error());

  // Has to outlive the lambda below, which holds it by reference, so it is declared at function
  // level and not inside the if.
  std::unique_ptr<platform::ConfinedRoot> confinada;
  EscritorArchivo escribir = escritor;
  // An empty writer selects the default one, confined to raiz. The root is opened just in that
  // case.
  if (!escribir) {
    auto abierta = platform::OpenConfinedRoot(raiz);
    if (!abierta) return Falla(abierta.error());
    confinada = std::move(*abierta);
    escribir = [&confinada](std::string_view ruta, std::string_view bytes) {
      return confinada->WriteNewFile(ruta, bytes);
    };
  }

  for (const std::string& archivo : *archivos) {
    const std::string destino = resultado.Carpeta + "/" + archivo;
    std::error_code ec;
    // symlink_status() does not follow links, so a link whose target is missing still counts as
    // present and is kept.
    const fs::file_status estado = fs::symlink_status(raiz / PathFromText(destino), ec);
    // When the status cannot be read, the file is not taken as present; the write is tried and its
    // own error is reported.
    if (!ec && estado.type() != fs::file_type::not_found) {
      resultado.Conservados.push_back(destino);
      continue;
    }
    auto bytes = plantilla.Leer(archivo);
    if (!bytes) return Falla(bytes.error());
    if (auto escrito = escribir(destino, *bytes); !escrito) {
      return Falla(escrito.error().Within("no se pudo copiar " + destino));
    }
    resultado.Escritos.push_back(destino);
  }
  return {};
}

OrderedJson TextosJson(const std::vector<std::string>& textos) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OrderedJson lista = OrderedJson::array();
  for (const std::string& texto : textos) lista.push_back(texto);
  return lista;
}

}  // namespace

Result<std::vector<Instalada>> InstaladasEn(BaseDatos& bd) {
  auto tabla = EnteroDe(bd, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='_plantillas'");
  if (!tabla) return Falla(tabla.error());
  std::vector<Instalada> instaladas;
  // Checked beforehand because selecting from a table that does not exist would be an error, while
  // here it just means that nothing was installed yet.
  if (tabla->value_or(0) == 0) return instaladas;

  auto consulta = Consulta::Preparar(bd, "SELECT id, version, instalada FROM _plantillas ORDER BY id");
  if (!consulta) return Falla(consulta.error());
  Consulta::Paso paso;
  while ((paso = consulta->Avanzar()) == Consulta::Paso::kFila) {
    instaladas.push_back({consulta->Texto(0), consulta->Entero(1), consulta->Entero(2)});
  }
  if (paso == Consulta::Paso::kError) return Falla(ErrorKind::kIo, bd.UltimoError());
  return instaladas;
}

Result<std::vector<Instalada>> Instaladas(const fs::path& raiz) {
  std::error_code ec;
  // A missing database gives an empty list without opening one.
  if (!fs::exists(RutaBD(raiz), ec)) return std::vector<Instalada>{};
  auto bd = AbrirBD(raiz);
  if (!bd) return Falla(bd.error());
  return InstaladasEn(**bd);
}

Result<ResultadoInstalar> Instalar(const fs::path& raiz, const EscritorArchivo& escritor, std::string_view id,
                                   const Catalogo& catalogo) {
  auto plantilla = catalogo.Obtener(id);
  if (!plantilla) return Falla(plantilla.error());
  const Plantilla& p = **plantilla;
  // This check and the reading of the schema come before the database is opened, so a failure in
  // either leaves the user's folder untouched.
  if (raiz.empty()) return Falla(ErrorKind::kInvalidArgument, "sin carpeta de usuario");
  auto esquema = p.Leer(p.Esquema);
  if (!esquema) return Falla(esquema.error());

  auto bd = AbrirBD(raiz);
  if (!bd) return Falla(bd.error());

  ResultadoInstalar resultado;
  resultado.Plantilla = p.ID;
  resultado.Version = p.Version;
  resultado.Carpeta = "apps/" + p.ID;
  resultado.BD = "data/app.sqlite";
  if (auto instalada = InstalarEnBD(**bd, p, *esquema, resultado); !instalada) return Falla(instalada.error());
  // Destroys the connection before the files are copied; bd must not be dereferenced after this
  // point.
  bd->reset();

  if (auto copiados = CopiarArchivos(raiz, p, escritor, resultado); !copiados) return Falla(copiados.error());
  for (const Proceso& proceso : p.Procesos) resultado.Procesos.push_back(proceso.Nombre);
  return resultado;
}

OrderedJson ComoJson(const Instalada& instalada) {
  OrderedJson json = OrderedJson::object();
  json["id"] = instalada.ID;
  json["version"] = instalada.Version;
  json["instalada_ms"] = instalada.InstaladaMs;
  return json;
}

OrderedJson ComoJson(const ResultadoInstalar& r) {
  OrderedJson json = OrderedJson::object();
  json["plantilla"] = r.Plantilla;
  json["version"] = r.Version;
  json["ya_estaba"] = r.YaEstaba;
  json["carpeta"] = r.Carpeta;
  json["bd"] = r.BD;
  json["tablas"] = TextosJson(r.Tablas);
  json["archivos_escritos"] = TextosJson(r.Escritos);
  // Present only when some file was kept, unlike the other lists, which appear even when empty.
  if (!r.Conservados.empty()) json["archivos_conservados"] = TextosJson(r.Conservados);
  json["procesos"] = TextosJson(r.Procesos);
  return json;
}

OrderedJson ComoJson(const ResultadoEjecutar& r) {
  OrderedJson json = OrderedJson::object();
  json["plantilla"] = r.Plantilla;
  json["proceso"] = r.Proceso;
  OrderedJson filas = OrderedJson::array();
  for (const Json& fila : r.Filas) filas.push_back(OrderedJson(fila));
  json["filas"] = std::move(filas);
  // Written only when rows were cut off, so a reader has to take its absence as false.
  if (r.Truncado) json["truncado"] = true;
  return json;
}

}  // namespace nexadel::plantillas
