/*
 * Turns the text of a template description into a record in two stages: the first JSON value is
 * cut out of the text and parsed, then a set of small readers walks the parsed tree. A reader gets
 * a value, a path used in messages and a destination, and gives back either success or an error
 * text. The first error stops the walk and climbs through the callers until the public function
 * wraps it as kInvalidArgument. Records with named fields go through one shared walker, to which
 * each reader passes a lambda that maps keys to fields. Only JSON shapes are checked here; a key
 * that is absent goes unnoticed and its field keeps its default.
 */
#include "plantillas/decodificar.h"

#include <limits>

#include "plantillas/quote.h"

namespace nexadel::plantillas {
namespace {

using Valor = OrderedJson;
using Resultado = std::expected<void, std::string>;

std::string TipoJson(const Valor& valor) {
  switch (valor.type()) {
    case Valor::value_t::object: return "object";
    case Valor::value_t::array: return "array";
    case Valor::value_t::string: return "string";
    case Valor::value_t::boolean: return "bool";
    case Valor::value_t::null: return "null";
    // The library keeps signed, unsigned and floating numbers as separate kinds; all three fall
    // through to this one name.
    default: return "number";
  }
}

std::unexpected<std::string> ErrorDeTipo(const Valor& valor, const std::string& campo, std::string_view esperado) {
  return std::unexpected("json: el campo " + QuoteGo(campo) + " no admite " + TipoJson(valor) + " (se espera " +
                         std::string(esperado) + ")");
}

Resultado LeerTexto(const Valor& valor, const std::string& campo, std::string& destino) {
  // Null succeeds before the type check and leaves destino untouched, so the default given by the
  // record stays. The other readers follow the same rule, and the null elements of lists depend on
  // it.
  if (valor.is_null()) return {};
  if (!valor.is_string()) return ErrorDeTipo(valor, campo, "texto");
  destino = valor.get<std::string>();
  return {};
}

Resultado LeerBooleano(const Valor& valor, const std::string& campo, bool& destino) {
  if (valor.is_null()) return {};
  if (!valor.is_boolean()) return ErrorDeTipo(valor, campo, "booleano");
  destino = valor.get<bool>();
  return {};
}

// Integers only: a number written with a fraction or an exponent is refused.
Resultado LeerEntero(const Valor& valor, const std::string& campo, std::int64_t& destino) {
  if (valor.is_null()) return {};
  // is_number_integer() is true for unsigned values too, and the parser stores non-negative
  // integers as unsigned. This branch therefore takes -3, while 3 goes to the next one.
  if (valor.is_number_integer() && !valor.is_number_unsigned()) {
    destino = valor.get<std::int64_t>();
    return {};
  }
  // The range test must come before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 would not fit in the signed field and ends in the type error below.
  if (valor.is_number_unsigned() && valor.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    destino = static_cast<std::int64_t>(valor.get<std::uint64_t>());
    return {};
  }
  return ErrorDeTipo(valor, campo, "entero");
}

Resultado LeerTextos(const Valor& valor, const std::string& campo, std::vector<std::string>& destino) {
  if (valor.is_null()) return {};
  if (!valor.is_array()) return ErrorDeTipo(valor, campo, "lista de texto");
  destino.clear();
  for (const Valor& elemento : valor) {
    // A fresh string per element means that a null element becomes an empty text instead of
    // repeating the previous one: ["a", null] gives "a" and "".
    std::string texto;
    if (auto leido = LeerTexto(elemento, campo, texto); !leido) return leido;
    destino.push_back(std::move(texto));
  }
  return {};
}

// Walks the members of an object in document order; `campo` receives each key and
// value and answers false when the key names no field.
template <typename LectorCampo>
Resultado LeerObjeto(const Valor& valor, const std::string& ruta, LectorCampo&& campo) {
  if (valor.is_null()) return {};
  if (!valor.is_object()) return ErrorDeTipo(valor, ruta, "objeto");
  for (auto it = valor.begin(); it != valor.end(); ++it) {
    // Two layers of outcome: an empty optional means that the key is unknown, while a filled one
    // carries the result of reading the field. The outer layer has to be tested first, since the
    // next test dereferences it.
    std::optional<Resultado> leido = campo(it.key(), it.value());
    if (!leido) return std::unexpected("json: campo desconocido " + QuoteGo(it.key()) + " en " + ruta);
    if (!*leido) return *leido;
  }
  return {};
}

Resultado LeerParametro(const Valor& valor, const std::string& ruta, Parametro& p) {
  return LeerObjeto(valor, ruta, [&](const std::string& clave, const Valor& v) -> std::optional<Resultado> {
    // The path grows by one key per level and carries neither list positions nor parameter names,
    // so a bad type is reported as "Plantilla.procesos.parametros.tipo" for whichever process and
    // parameter holds it.
    const std::string campo = ruta + "." + clave;
    if (clave == "tipo") return LeerTexto(v, campo, p.Tipo);
    if (clave == "descripcion") return LeerTexto(v, campo, p.Descripcion);
    if (clave == "requerido") return LeerBooleano(v, campo, p.Requerido);
    if (clave == "valores") return LeerTextos(v, campo, p.Valores);
    return std::nullopt;
  });
}

Resultado LeerParametros(const Valor& valor, const std::string& ruta, std::map<std::string, Parametro>& destino) {
  if (valor.is_null()) return {};
  if (!valor.is_object()) return ErrorDeTipo(valor, ruta, "objeto");
  // Here the keys are data, namely the parameter names, so LeerObjeto and its refusal of unknown
  // keys do not apply. Strictness returns one level down, in LeerParametro.
  for (auto it = valor.begin(); it != valor.end(); ++it) {
    Parametro parametro;
    if (auto leido = LeerParametro(it.value(), ruta, parametro); !leido) return leido;
    // A parameter given as null is still declared, with an empty Tipo and Requerido false, because
    // LeerParametro accepts null without touching the record.
    destino[it.key()] = std::move(parametro);
  }
  return {};
}

Resultado LeerProceso(const Valor& valor, const std::string& ruta, Proceso& p) {
  return LeerObjeto(valor, ruta, [&](const std::string& clave, const Valor& v) -> std::optional<Resultado> {
    const std::string campo = ruta + "." + clave;
    if (clave == "nombre") return LeerTexto(v, campo, p.Nombre);
    if (clave == "descripcion") return LeerTexto(v, campo, p.Descripcion);
    if (clave == "archivo") return LeerTexto(v, campo, p.Archivo);
    if (clave == "escribe") return LeerBooleano(v, campo, p.Escribe);
    if (clave == "parametros") return LeerParametros(v, campo, p.Parametros);
    return std::nullopt;
  });
}

Resultado LeerEjemplo(const Valor& valor, const std::string& ruta, Ejemplo& e) {
  return LeerObjeto(valor, ruta, [&](const std::string& clave, const Valor& v) -> std::optional<Resultado> {
    const std::string campo = ruta + "." + clave;
    if (clave == "titulo") return LeerTexto(v, campo, e.Titulo);
    if (clave == "proceso") return LeerTexto(v, campo, e.Proceso);
    if (clave == "filas_minimas") return LeerEntero(v, campo, e.FilasMinimas);
    if (clave == "parametros") {
      // Null keeps the empty object that the record starts with, so e.Parametros is an object in
      // either case.
      if (v.is_null()) return Resultado{};
      if (!v.is_object()) return ErrorDeTipo(v, campo, "objeto");
      // Just the outer type is checked; the members are taken over as they come, converted from
      // the order-keeping JSON type to the one the record holds.
      e.Parametros = Json(v);
      return Resultado{};
    }
    return std::nullopt;
  });
}

Resultado LeerOrigen(const Valor& valor, const std::string& ruta, Origen& o) {
  return LeerObjeto(valor, ruta, [&](const std::string& clave, const Valor& v) -> std::optional<Resultado> {
    const std::string campo = ruta + "." + clave;
    if (clave == "app") return LeerTextos(v, campo, o.App);
    if (clave == "api") return LeerTextos(v, campo, o.API);
    if (clave == "bd") return LeerTextos(v, campo, o.BD);
    return std::nullopt;
  });
}

// Reads an array of records by handing each element to lector along with the path of the list. A
// null element yields a record with default fields, not an error, since the record readers accept
// null.
template <typename Registro, typename Lector>
Resultado LeerLista(const Valor& valor, const std::string& ruta, std::vector<Registro>& destino, Lector&& lector) {
  if (valor.is_null()) return {};
  if (!valor.is_array()) return ErrorDeTipo(valor, ruta, "lista");
  destino.clear();
  for (const Valor& elemento : valor) {
    Registro registro;
    if (auto leido = lector(elemento, ruta, registro); !leido) return leido;
    destino.push_back(std::move(registro));
  }
  return {};
}

// Top of the walk: the literal ruta is the first part of the paths in messages. An empty object
// passes and leaves the defaults in place, so success here does not mean that an id or a name was
// given.
Resultado LeerRaiz(const Valor& valor, Plantilla& p) {
  const std::string ruta = "Plantilla";
  return LeerObjeto(valor, ruta, [&](const std::string& clave, const Valor& v) -> std::optional<Resultado> {
    const std::string campo = ruta + "." + clave;
    if (clave == "id") return LeerTexto(v, campo, p.ID);
    if (clave == "nombre") return LeerTexto(v, campo, p.Nombre);
    if (clave == "version") return LeerEntero(v, campo, p.Version);
    if (clave == "resumen") return LeerTexto(v, campo, p.Resumen);
    if (clave == "descripcion") return LeerTexto(v, campo, p.Descripcion);
    if (clave == "etiquetas") return LeerTextos(v, campo, p.Etiquetas);
    if (clave == "tablas") return LeerTextos(v, campo, p.Tablas);
    if (clave == "esquema") return LeerTexto(v, campo, p.Esquema);
    if (clave == "procesos") return LeerLista(v, campo, p.Procesos, LeerProceso);
    if (clave == "ejemplos") return LeerLista(v, campo, p.Ejemplos, LeerEjemplo);
    if (clave == "origen") return LeerOrigen(v, campo, p.Origen);
    return std::nullopt;
  });
}

// Where the first JSON value of the text ends (the whole text when it cannot tell):
// a scan of brackets outside strings, or up to the first delimiter for a scalar.
std::size_t FinDelPrimerValor(std::string_view texto) {
  std::size_t i = 0;
  while (i < texto.size() && (texto[i] == ' ' || texto[i] == '\t' || texto[i] == '\n' || texto[i] == '\r')) ++i;
  // Blank text is handed on whole, and the parser then reports the error.
  if (i == texto.size()) return texto.size();
  int profundidad = 0;
  bool en_texto = false;
  for (; i < texto.size(); ++i) {
    const char c = texto[i];
    if (en_texto) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        en_texto = false;
        // At depth 0 the string is itself the whole value; deeper down it is just a part of it.
        if (profundidad == 0) return i + 1;
      }
    } else if (c == '"') {
      en_texto = true;
    } else if (c == '{' || c == '[') {
      ++profundidad;
    } else if (c == '}' || c == ']') {
      // The kind of bracket is not compared, since the parser refuses a mismatch afterwards.
      // Brackets inside strings do not count: for {"a":"}"} x the brace in the text is skipped and
      // the result is 9, just past the outer brace. A stray closing bracket at the start makes the
      // depth -1, which also ends the scan.
      if (--profundidad <= 0) return i + 1;
    } else if (profundidad == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',')) {
      // The end of a bare scalar, with the delimiter left out: "12 34" gives "12".
      return i;
    }
  }
  return texto.size();
}

// The first JSON value of the text; what follows it is not looked at.
std::expected<Valor, std::string> PrimerValor(std::string_view texto) {
  texto = texto.substr(0, FinDelPrimerValor(texto));
  try {
    // parse() throws on malformed input and would also refuse text after the value, hence the cut
    // above. The exception is turned into an error text here, so callers need no handler.
    return Valor::parse(texto.begin(), texto.end());
  } catch (const nlohmann::json::exception& e) {
    std::string mensaje = e.what();
    // The library's messages begin with a tag such as "[json.exception.parse_error.101] "; only
    // the readable part after it is kept.
    if (mensaje.starts_with("[json.exception.")) {
      const std::size_t fin = mensaje.find("] ");
      if (fin != std::string::npos) mensaje.erase(0, fin + 2);
    }
    return std::unexpected(std::move(mensaje));
  }
}

}  // namespace

Result<Plantilla> DecodificarPlantilla(std::string_view texto) {
  auto valor = PrimerValor(texto);
  if (!valor) return Fail(ErrorKind::kInvalidArgument, valor.error());
  Plantilla plantilla;
  // The record is filled in place, so after a failure it may be half read; it is dropped here and
  // only the message goes out.
  if (auto leido = LeerRaiz(*valor, plantilla); !leido) return Fail(ErrorKind::kInvalidArgument, leido.error());
  return plantilla;
}

}  // namespace nexadel::plantillas
