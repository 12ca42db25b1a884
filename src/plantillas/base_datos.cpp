/*
 * Opens the SQLite database below a data folder and runs SQL on it, with each SQLite handle owned
 * by an object that releases it. AbrirBD prepares the folder, refuses links, opens the file and
 * sets up the connection. Whole scripts then go through Script, while a single statement goes
 * through Consulta: Preparar, bind the values, call Avanzar while it gives kFila, and read the
 * columns between those calls. A failed step returns just kError; its text stays in the
 * connection, so UltimoError has to be read before another call on that connection replaces it.
 */
#include "plantillas/base_datos.h"

#include <sqlite3.h>

#include <system_error>

#include "common/files.h"

namespace nexadel::plantillas {
namespace fs = std::filesystem;
namespace {

constexpr int kEsperaBloqueoMs = 5000;

bool EsEnlace(const fs::path& ruta) {
  std::error_code ec;
  // symlink_status looks at the entry itself instead of its target. A missing path gives
  // not_found, so a database still to be created passes as no link.
  return fs::symlink_status(ruta, ec).type() == fs::file_type::symlink;
}

std::string TextoUtf8(const fs::path& ruta) {
  const std::u8string texto = ruta.u8string();
  return std::string(texto.begin(), texto.end());
}

}  // namespace

fs::path RutaBD(const fs::path& raiz) { return raiz / "data" / "app.sqlite"; }

// With close_v2, a statement that outlives this object keeps the connection alive until it is
// finalized.
BaseDatos::~BaseDatos() { sqlite3_close_v2(db_); }

std::string BaseDatos::UltimoError() const { return sqlite3_errmsg(db_); }

Result<void> BaseDatos::Script(std::string_view sql) {
  char* mensaje = nullptr;
  // The copy adds the terminating zero that sqlite3_exec needs and a string_view may lack.
  // Execution stops at the first failing statement; earlier ones keep their effect unless the
  // script opened a transaction.
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &mensaje);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free releases SQLite's buffer.
  std::string error = mensaje != nullptr ? mensaje : sqlite3_errstr(rc);
  sqlite3_free(mensaje);
  return Fail(ErrorKind::kIo, std::move(error));
}

Result<std::unique_ptr<BaseDatos>> AbrirBD(const fs::path& raiz) {
  const fs::path carpeta = raiz / "data";
  if (auto creada = CreateDirectories(carpeta, fs::perms(0700)); !creada) {
    return std::unexpected(creada.error().Within("no se pudo preparar la carpeta de la BD"));
  }
  const fs::path archivo = RutaBD(raiz);
  if (EsEnlace(carpeta) || EsEnlace(archivo)) {
    return Fail(ErrorKind::kInvalidArgument, "la BD del usuario no puede ser un enlace simbólico");
  }
  sqlite3* db = nullptr;
  // NOFOLLOW also refuses a link put in place between the check above and the open.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(TextoUtf8(archivo).c_str(), &db, flags, nullptr);
  // Takes ownership before rc is looked at, because SQLite usually hands out a handle even when
  // opening fails, and that handle must be closed too.
  auto bd = std::make_unique<BaseDatos>(db);
  if (rc != SQLITE_OK) {
    return Fail(ErrorKind::kIo, "no se pudo abrir la BD: " + (db != nullptr ? bd->UltimoError() : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db, kEsperaBloqueoMs);
  // SQLite keeps this setting per connection, not in the file, so it is turned on at every open.
  if (auto claves = bd->Script("PRAGMA foreign_keys = ON"); !claves) {
    return std::unexpected(claves.error().Within("no se pudo abrir la BD"));
  }
  return bd;
}

Result<Consulta> Consulta::Preparar(BaseDatos& bd, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement of the text and ignores whatever follows it. Blank text succeeds
  // with a null statement, which the methods below that test for null accept.
  const int rc = sqlite3_prepare_v2(bd.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(ErrorKind::kIo, bd.UltimoError());
  }
  return Consulta(stmt);
}

Consulta::~Consulta() { sqlite3_finalize(stmt_); }

Consulta::Consulta(Consulta&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }

void Consulta::Enlazar(int posicion, const ValorSQL& valor) {
  // SQLite gives index 0 for an unknown parameter name, so this test is what makes EnlazarNombre
  // skip it.
  if (stmt_ == nullptr || posicion <= 0) return;
  if (const auto* entero = std::get_if<std::int64_t>(&valor)) {
    sqlite3_bind_int64(stmt_, posicion, *entero);
  } else if (const auto* real = std::get_if<double>(&valor)) {
    sqlite3_bind_double(stmt_, posicion, *real);
  } else if (const auto* texto = std::get_if<std::string>(&valor)) {
    sqlite3_bind_text64(stmt_, posicion, texto->data(), texto->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    sqlite3_bind_null(stmt_, posicion);
  }
}

void Consulta::EnlazarNombre(std::string_view nombre, const ValorSQL& valor) {
  if (stmt_ == nullptr) return;
  const std::string parametro = ":" + std::string(nombre);
  Enlazar(sqlite3_bind_parameter_index(stmt_, parametro.c_str()), valor);
}

Consulta::Paso Consulta::Avanzar() {
  // An empty statement ends at once, like a query without rows.
  if (stmt_ == nullptr) return Paso::kFin;
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return Paso::kFila;
    case SQLITE_DONE: return Paso::kFin;
    default: return Paso::kError;
  }
}

int Consulta::Columnas() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string Consulta::NombreColumna(int i) const {
  const char* nombre = sqlite3_column_name(stmt_, i);
  return nombre != nullptr ? nombre : "";
}

std::int64_t Consulta::Entero(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Consulta::Texto(int i) const {
  // The blob call comes before the byte count, as SQLite advises, since a conversion can change
  // the length. Using that count keeps zero bytes inside the value.
  const auto* texto = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  const int bytes = sqlite3_column_bytes(stmt_, i);
  return texto != nullptr ? std::string(texto, static_cast<std::size_t>(bytes)) : std::string();
}

Json Consulta::Valor(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL: return nullptr;
    case SQLITE_TEXT: {
      // SQLite owns this buffer and may drop it at the next step, so the text is copied out.
      const auto* texto = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      const int bytes = sqlite3_column_bytes(stmt_, i);
      return texto != nullptr ? std::string(texto, static_cast<std::size_t>(bytes)) : std::string();
    }
    default: return Texto(i);
  }
}

}  // namespace nexadel::plantillas
