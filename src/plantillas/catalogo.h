#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/json.h"

namespace nexadel::plantillas {

// One declared parameter of a process.
struct Parametro {
  std::string Tipo;  // "texto", "numero" or "entero"
  std::string Descripcion;
  bool Requerido = false;
  std::vector<std::string> Valores;  // allowed values of a "texto" parameter; empty: any
};

// One named process: a single SQL statement with declared parameters.
struct Proceso {
  std::string Nombre;
  std::string Descripcion;
  std::string Archivo;
  bool Escribe = false;
  std::map<std::string, Parametro> Parametros;
};

struct Ejemplo {
  std::string Titulo;
  std::string Proceso;
  Json Parametros = Json::object();  // free-form, not compared with the declarations
  std::int64_t FilasMinimas = 0;
};

// Provenance notes, never interpreted.
struct Origen {
  std::vector<std::string> App;
  std::vector<std::string> API;
  std::vector<std::string> BD;
};

// One template app of the catalog, as read from its "plantilla.json". Records are
// built once by the catalog and shared read-only; the catalog must outlive them.
struct Plantilla {
  std::string ID;
  std::string Nombre;
  std::int64_t Version = 0;
  std::string Resumen;
  std::string Descripcion;
  std::vector<std::string> Etiquetas;
  std::vector<std::string> Tablas;
  std::string Esquema;
  std::vector<plantillas::Proceso> Procesos;
  std::vector<Ejemplo> Ejemplos;
  plantillas::Origen Origen;

  // The process with exactly that name (case-sensitive, not trimmed).
  Result<const plantillas::Proceso*> Proceso(std::string_view nombre) const;
  // A file of the template folder, by path relative to it.
  Result<std::string> Leer(std::string_view ruta) const;
  // Every file of the template folder at any depth, relative, "/"-separated, in byte order.
  Result<std::vector<std::string>> Archivos() const;

  // The tree whose root holds the template folders; set by the loader.
  const FileTree* arbol = nullptr;
};

using ListaPlantillas = std::vector<Plantilla>;

// The template catalog over a read-only tree holding one folder per template. It is
// loaded on first use, once, even when several threads ask at the same time; the
// outcome (the list sorted by id, or the first failure) then stays.
class Catalogo {
 public:
  explicit Catalogo(std::unique_ptr<FileTree> arbol);
  Catalogo(const Catalogo&) = delete;
  Catalogo& operator=(const Catalogo&) = delete;

  const Result<ListaPlantillas>& Lista() const;
  // Looks up a template by its id, trimmed and lower-cased.
  Result<const Plantilla*> Obtener(std::string_view id) const;

 private:
  std::unique_ptr<FileTree> arbol_;
  mutable std::once_flag una_vez_;
  mutable std::optional<Result<ListaPlantillas>> resultado_;
};

// The catalog compiled into the program (the "catalogo" tree).
const Catalogo& CatalogoIncorporado();

// Package-level access to the compiled-in catalog.
const Result<ListaPlantillas>& Lista();
Result<const Plantilla*> Obtener(std::string_view id);

// A process file as it runs: full-line "--" comments dropped, surrounding white
// space and one trailing semicolon removed.
std::string sentencia(std::string_view sql);

// The record in its JSON form, members in declared order, empty optional ones left out.
OrderedJson ComoJson(const Plantilla& plantilla);

}  // namespace nexadel::plantillas
