#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillas {

// One row of the bookkeeping table `_plantillas`.
struct Instalada {
  std::string ID;
  std::int64_t Version = 0;
  std::int64_t InstaladaMs = 0;
};

struct ResultadoInstalar {
  std::string Plantilla;
  std::int64_t Version = 0;
  bool YaEstaba = false;
  std::string Carpeta;  // "apps/" + id
  std::string BD;       // "data/app.sqlite"
  std::vector<std::string> Tablas;
  std::vector<std::string> Escritos;     // "apps/<id>/<path>" written by this installation
  std::vector<std::string> Conservados;  // left alone because something was already there
  std::vector<std::string> Procesos;
};

struct ResultadoEjecutar {
  std::string Plantilla;
  std::string Proceso;
  std::vector<Json> Filas;  // one object per row, column name to value
  bool Truncado = false;    // a 501st row existed and was not returned
};

// Writes a file at a path relative to the data folder ("/"-separated).
using EscritorArchivo = std::function<Result<void>(std::string_view ruta, std::string_view bytes)>;

// The rows of `_plantillas` by id; an empty list, without creating anything, when the
// data folder has no database yet.
Result<std::vector<Instalada>> Instaladas(const std::filesystem::path& raiz);

// Installs a template into the user database and copies its files to "apps/<id>/",
// never replacing anything that exists. Without a writer, files are written below
// the data folder, which they cannot leave.
Result<ResultadoInstalar> Instalar(const std::filesystem::path& raiz, const EscritorArchivo& escritor,
                                   std::string_view id, const Catalogo& catalogo = CatalogoIncorporado());

// Runs one process of an installed template with checked, typed arguments bound by
// name. `argumentos` is an object from parameter name to value; anything else
// (such as null) means no arguments.
Result<ResultadoEjecutar> Ejecutar(const std::filesystem::path& raiz, std::string_view id, std::string_view proceso,
                                   const Json& argumentos, const Catalogo& catalogo = CatalogoIncorporado());

// The records in their JSON form (declared order, empty optional members left out).
OrderedJson ComoJson(const Instalada& instalada);
OrderedJson ComoJson(const ResultadoInstalar& resultado);
OrderedJson ComoJson(const ResultadoEjecutar& resultado);

}  // namespace nexadel::plantillas
