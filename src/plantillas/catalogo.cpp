/*
 * Loads templates from a file tree, one folder each, checks them and serves them by id or as JSON.
 * The first call to Lista runs Cargar, which passes each folder to CargarUna; that decodes
 * plantilla.json and checks its fields, tables, schema, processes and examples. The outcome, list
 * or failure, is stored once and shared by all later calls. Each loaded template keeps a pointer
 * to the tree, through which Leer and Archivos read on demand, so the tree must outlive the
 * templates.
 */
#include "plantillas/catalogo.h"

#include <algorithm>
#include <set>

#include "common/strings.h"
#include "plantillas/decodificar.h"
#include "plantillas/quote.h"
#include "plantillas/sql_texto.h"
#include "plantillas/internos.h"

namespace nexadel::plantillas {
namespace {

// "a/./b/../c" -> "a/c", as path cleaning does for slash-separated relative paths.
// Empty when the path climbs above its start.
std::optional<std::string> Limpiar(std::string_view ruta) {
  // Works as a stack: "a/./b/../c" pushes a and b, drops b at "..", then pushes c. The views point
  // into the caller's text, which remove_prefix leaves untouched.
  std::vector<std::string_view> partes;
  while (true) {
    const std::size_t barra = ruta.find('/');
    const std::string_view parte = ruta.substr(0, barra);
    if (parte == "..") {
      if (partes.empty()) return std::nullopt;
      // Empty parts are skipped, so "a//b/" gives "a/b" and a leading slash disappears.
      partes.pop_back();
    } else if (!parte.empty() && parte != ".") {
      partes.push_back(parte);
    }
    if (barra == std::string_view::npos) break;
    ruta.remove_prefix(barra + 1);
  }
  std::string limpia;
  for (const std::string_view parte : partes) {
    if (!limpia.empty()) limpia += '/';
    limpia.append(parte);
  }
  // A path that cancels itself out, such as "a/..", names the start directory.
  return limpia.empty() ? std::string(".") : limpia;
}

// Reads a file of a template folder; the path is relative to the folder.
Result<std::string> LeerDeCarpeta(const FileTree& arbol, std::string_view carpeta, std::string_view ruta) {
  // Joined before cleaning, so folder "ventas" with "sql/../alta.sql" reads "ventas/alta.sql".
  const std::string unida = std::string(carpeta) + "/" + std::string(ruta);
  const auto limpia = Limpiar(unida);
  if (!limpia) return Falla(ErrorKind::kInvalidArgument, "open " + unida + ": invalid argument");
  return arbol.ReadFile(*limpia);
}

Result<void> ValidarProceso(const FileTree& arbol, const std::string& carpeta, const Proceso& proceso) {
  auto texto = LeerDeCarpeta(arbol, carpeta, proceso.Archivo);
  if (!texto) return Falla(texto.error().Within("proceso " + proceso.Nombre));
  // Both the semicolon test and the parameter search use this processed text, not the file as
  // read.
  const std::string blanqueado = BlanquearLiterales(sentencia(*texto));
  if (blanqueado.find(';') != std::string::npos) {
    return Falla(ErrorKind::kInvalidArgument, "proceso " + proceso.Nombre + ": debe ser una sola sentencia");
  }
  // Parameters must match both ways. With :id and :nombre in the SQL, declaring just id fails in
  // the first loop, and declaring id, nombre and zona fails in the second.
  std::set<std::string> usados;
  for (const std::string& nombre : ParametrosUsados(blanqueado)) {
    if (!proceso.Parametros.contains(nombre)) {
      return Falla(ErrorKind::kInvalidArgument,
                   "proceso " + proceso.Nombre + ": el SQL usa :" + nombre + " y no está declarado");
    }
    usados.insert(nombre);
  }
  for (const auto& [nombre, parametro] : proceso.Parametros) {
    if (!usados.contains(nombre)) {
      return Falla(ErrorKind::kInvalidArgument,
                   "proceso " + proceso.Nombre + ": el parámetro " + nombre + " no se usa en el SQL");
    }
    if (parametro.Tipo != "texto" && parametro.Tipo != "numero" && parametro.Tipo != "entero") {
      return Falla(ErrorKind::kInvalidArgument,
                   "proceso " + proceso.Nombre + ": tipo " + QuoteGo(parametro.Tipo) + " inválido en " + nombre);
    }
  }
  return {};
}

// Loads and checks one template folder; the first failing rule gives the error.
Result<Plantilla> CargarUna(const FileTree& arbol, const std::string& carpeta) {
  auto json = arbol.ReadFile(carpeta + "/plantilla.json");
  if (!json) return Falla(json.error());
  auto decodificada = DecodificarPlantilla(*json);
  if (!decodificada) return Falla(decodificada.error().Within("plantilla.json"));
  Plantilla p = std::move(*decodificada);
  // Set here because decoding knows nothing of the tree; Leer and Archivos dereference this
  // pointer.
  p.arbol = &arbol;

  // Since the id equals the folder name, Leer and Archivos can use ID as the folder path.
  if (p.ID != carpeta || !IdValido(p.ID))
    return Falla(ErrorKind::kInvalidArgument, "id " + QuoteGo(p.ID) + " inválido o distinto de la carpeta");
  if (p.Version < 1) return Falla(ErrorKind::kInvalidArgument, "version debe ser ≥ 1");
  if (p.Nombre.empty() || p.Resumen.empty()) return Falla(ErrorKind::kInvalidArgument, "faltan nombre o resumen");
  if (p.Tablas.empty()) return Falla(ErrorKind::kInvalidArgument, "declara sus tablas");
  for (const std::string& tabla : p.Tablas) {
    // For id "ventas", the tables "ventas" and "ventas_lineas" pass, but "ventasx" does not: the
    // underscore keeps a longer id with the same beginning apart.
    if (tabla != p.ID && !tabla.starts_with(p.ID + "_")) {
      return Falla(ErrorKind::kInvalidArgument, "la tabla " + QuoteGo(tabla) + " debe empezar con " + QuoteGo(p.ID));
    }
  }
  // Read just to prove that the schema file is there; its text is discarded.
  if (auto esquema = LeerDeCarpeta(arbol, carpeta, p.Esquema); !esquema)
    return Falla(esquema.error().Within("esquema"));

  std::set<std::string> vistos;
  for (const Proceso& proceso : p.Procesos) {
    if (!IdValido(proceso.Nombre) || vistos.contains(proceso.Nombre)) {
      return Falla(ErrorKind::kInvalidArgument, "proceso " + QuoteGo(proceso.Nombre) + " inválido o repetido");
    }
    // Collects the process names to catch repeats, and later to check the examples, which is why
    // those come after this loop.
    vistos.insert(proceso.Nombre);
    if (auto valido = ValidarProceso(arbol, carpeta, proceso); !valido) return Falla(valido.error());
  }
  for (const Ejemplo& ejemplo : p.Ejemplos) {
    if (!vistos.contains(ejemplo.Proceso)) {
      return Falla(ErrorKind::kInvalidArgument, "el ejemplo " + QuoteGo(ejemplo.Titulo) + " usa el proceso " +
                                                    QuoteGo(ejemplo.Proceso) + ", que no existe");
    }
  }
  return p;
}

// Loads every template folder of the tree's root; the first failure aborts the load.
Result<ListaPlantillas> Cargar(const FileTree& arbol) {
  auto entradas = arbol.ListDir("");
  if (!entradas) return Falla(entradas.error());
  ListaPlantillas lista;
  for (const TreeEntry& entrada : *entradas) {
    // Loose files in the root are no templates and are passed over.
    if (!entrada.is_dir) continue;
    auto plantilla = CargarUna(arbol, entrada.name);
    if (!plantilla) return Falla(plantilla.error().Within("plantilla " + entrada.name));
    lista.push_back(std::move(*plantilla));
  }
  // Gives the list an order that doesn't depend on how the tree lists its entries.
  std::sort(lista.begin(), lista.end(), [](const Plantilla& a, const Plantilla& b) { return a.ID < b.ID; });
  return lista;
}

// Every file below `carpeta`, as paths relative to `base`.
Result<void> Listar(const FileTree& arbol, const std::string& base, const std::string& relativa,
                    std::vector<std::string>& archivos) {
  // The full path is needed for ListDir, while the results keep the relative one: base "ventas"
  // and relativa "sql" list "ventas/sql" and add "sql/alta.sql".
  const std::string carpeta = relativa.empty() ? base : base + "/" + relativa;
  auto entradas = arbol.ListDir(carpeta);
  if (!entradas) return Falla(entradas.error());
  for (const TreeEntry& entrada : *entradas) {
    const std::string ruta = relativa.empty() ? entrada.name : relativa + "/" + entrada.name;
    if (entrada.is_dir) {
      // Subfolders add to the same vector and are not entered themselves. After a failure it may
      // hold part of the files, so callers drop it.
      if (auto listado = Listar(arbol, base, ruta, archivos); !listado) return listado;
    } else {
      archivos.push_back(ruta);
    }
  }
  return {};
}

OrderedJson TextosJson(const std::vector<std::string>& textos) {
  OrderedJson lista = OrderedJson::array();
  for (const std::string& texto : textos) lista.push_back(texto);
  return lista;
}

OrderedJson ComoJson(const Parametro& p) {
  OrderedJson json = OrderedJson::object();
  json["tipo"] = p.Tipo;
  json["descripcion"] = p.Descripcion;
  // Written just when true; a reader has to take a missing key as false. Empty value lists are
  // left out in the same way.
  if (p.Requerido) json["requerido"] = true;
  if (!p.Valores.empty()) json["valores"] = TextosJson(p.Valores);
  return json;
}

OrderedJson ComoJson(const Proceso& p) {
  OrderedJson json = OrderedJson::object();
  json["nombre"] = p.Nombre;
  json["descripcion"] = p.Descripcion;
  json["archivo"] = p.Archivo;
  // Present even when false, unlike "requerido" on a parameter.
  json["escribe"] = p.Escribe;
  if (!p.Parametros.empty()) {
    OrderedJson parametros = OrderedJson::object();
    for (const auto& [nombre, parametro] : p.Parametros) parametros[nombre] = ComoJson(parametro);
    json["parametros"] = std::move(parametros);
  }
  return json;
}

OrderedJson ComoJson(const Ejemplo& e) {
  OrderedJson json = OrderedJson::object();
  json["titulo"] = e.Titulo;
  json["proceso"] = e.Proceso;
  // Anything but an object with members is left out, so null and {} look the same to the reader.
  if (e.Parametros.is_object() && !e.Parametros.empty()) json["parametros"] = OrderedJson(e.Parametros);
  // Zero counts as not given.
  if (e.FilasMinimas != 0) json["filas_minimas"] = e.FilasMinimas;
  return json;
}

OrderedJson ComoJson(const Origen& o) {
  OrderedJson json = OrderedJson::object();
  if (!o.App.empty()) json["app"] = TextosJson(o.App);
  if (!o.API.empty()) json["api"] = TextosJson(o.API);
  if (!o.BD.empty()) json["bd"] = TextosJson(o.BD);
  return json;
}

}  // namespace

// The pointer leads into Procesos and is valid while that vector is unchanged. Loading refused
// repeated names, so the first match is the sole one. The loops write plantillas::Proceso because
// inside the class the plain name means this method.
Result<const Proceso*> Plantilla::Proceso(std::string_view nombre) const {
  for (const plantillas::Proceso& proceso : Procesos) {
    if (proceso.Nombre == nombre) return &proceso;
  }
  // The error lists the existing names so that the caller can correct the request.
  std::vector<std::string> nombres;
  for (const plantillas::Proceso& proceso : Procesos) nombres.push_back(proceso.Nombre);
  return Falla(ErrorKind::kNotFound, "la plantilla " + ID + " no tiene el proceso " + QuoteGo(nombre) +
                                         " (tiene: " + Unir(nombres, ", ") + ")");
}

Result<std::string> Plantilla::Leer(std::string_view ruta) const { return LeerDeCarpeta(*arbol, ID, ruta); }

Result<std::vector<std::string>> Plantilla::Archivos() const {
  std::vector<std::string> archivos;
  if (auto listado = Listar(*arbol, ID, "", archivos); !listado) return Falla(listado.error());
  // Sorted once here, after the recursion, by full relative path.
  std::sort(archivos.begin(), archivos.end());
  return archivos;
}

Catalogo::Catalogo(std::unique_ptr<FileTree> arbol) : arbol_(std::move(arbol)) {}

const Result<ListaPlantillas>& Catalogo::Lista() const {
  // Concurrent first callers wait for a single load. A failure is stored as well, so later calls
  // return the same error without reading the tree again.
  std::call_once(una_vez_, [this] { resultado_ = Cargar(*arbol_); });
  return *resultado_;
}

Result<const Plantilla*> Catalogo::Obtener(std::string_view id) const {
  const auto& lista = Lista();
  if (!lista) return Falla(lista.error());
  // Ids are matched trimmed and in lower case, so " Ventas " finds "ventas". The error shows this
  // form too.
  const std::string buscado = AsciiLower(TrimView(id));
  for (const Plantilla& plantilla : *lista) {
    if (plantilla.ID == buscado) return &plantilla;
  }
  return Falla(ErrorKind::kNotFound, "no existe la plantilla " + QuoteGo(buscado) + " (usa plantillas_lista)");
}

const Catalogo& CatalogoIncorporado() {
  // Built on first use, which C++ makes thread-safe for a local static, and kept until the program
  // ends, so pointers from Obtener stay valid until then. Building it loads no template yet.
  static const Catalogo catalogo(MakeSubTree(EmbeddedTree(), "catalogo"));
  return catalogo;
}

const Result<ListaPlantillas>& Lista() { return CatalogoIncorporado().Lista(); }

Result<const Plantilla*> Obtener(std::string_view id) { return CatalogoIncorporado().Obtener(id); }

OrderedJson ComoJson(const Plantilla& p) {
  OrderedJson json = OrderedJson::object();
  json["id"] = p.ID;
  json["nombre"] = p.Nombre;
  json["version"] = p.Version;
  json["resumen"] = p.Resumen;
  json["descripcion"] = p.Descripcion;
  if (!p.Etiquetas.empty()) json["etiquetas"] = TextosJson(p.Etiquetas);
  json["tablas"] = TextosJson(p.Tablas);
  json["esquema"] = p.Esquema;
  // "procesos" is written even when empty, while "etiquetas" and "ejemplos" disappear.
  OrderedJson procesos = OrderedJson::array();
  for (const Proceso& proceso : p.Procesos) procesos.push_back(ComoJson(proceso));
  json["procesos"] = std::move(procesos);
  if (!p.Ejemplos.empty()) {
    OrderedJson ejemplos = OrderedJson::array();
    for (const Ejemplo& ejemplo : p.Ejemplos) ejemplos.push_back(ComoJson(ejemplo));
    json["ejemplos"] = std::move(ejemplos);
  }
  // Present in every template; it is an empty object when none of its lists has entries.
  json["origen"] = ComoJson(p.Origen);
  return json;
}

}  // namespace nexadel::plantillas
