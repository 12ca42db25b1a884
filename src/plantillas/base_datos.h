#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nexadel::plantillas {

// "data/app.sqlite" below the data folder.
std::filesystem::path RutaBD(const std::filesystem::path& raiz);

// One open connection to the user database (busy timeout 5000 ms, foreign keys on),
// closed when destroyed. Used by one thread at a time.
class BaseDatos {
 public:
  explicit BaseDatos(sqlite3* db) : db_(db) {}
  ~BaseDatos();
  BaseDatos(const BaseDatos&) = delete;
  BaseDatos& operator=(const BaseDatos&) = delete;

  sqlite3* get() const { return db_; }
  // SQLite's text for the latest failure of this connection.
  std::string UltimoError() const;
  // Runs a script of one or more statements.
  Result<void> Script(std::string_view sql);

 private:
  sqlite3* db_;
};

// Opens (creating when missing) the user database of the data folder. The folder
// "data" is created with mode 0700; "data" and "data/app.sqlite" must not be links.
Result<std::unique_ptr<BaseDatos>> AbrirBD(const std::filesystem::path& raiz);

// A value bound to a statement parameter.
using ValorSQL = std::variant<std::monostate, std::int64_t, double, std::string>;

// One prepared statement, finalized when destroyed.
class Consulta {
 public:
  static Result<Consulta> Preparar(BaseDatos& bd, std::string_view sql);
  ~Consulta();
  Consulta(Consulta&& other) noexcept;
  Consulta& operator=(Consulta&&) = delete;

  // Binds by position (from 1); SQLite keeps its own copy of a text.
  void Enlazar(int posicion, const ValorSQL& valor);
  // Binds to ":nombre" wherever it occurs; nothing happens when the text has no such parameter.
  void EnlazarNombre(std::string_view nombre, const ValorSQL& valor);

  enum class Paso { kFila, kFin, kError };
  Paso Avanzar();

  int Columnas() const;
  std::string NombreColumna(int i) const;
  std::int64_t Entero(int i) const;
  std::string Texto(int i) const;
  // The column's value by its storage class: integer, real, text, null; a BLOB's
  // bytes become text.
  Json Valor(int i) const;
  // True for a statement that is only white space or comments: it has nothing to run.
  bool Vacia() const { return stmt_ == nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  explicit Consulta(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

}  // namespace nexadel::plantillas
