/*
 * Answers the template tool calls by name. Run passes the name and arguments to Responder, which
 * extracts the arguments and calls the listing, description, installation or execution code. A
 * success comes back as ordered JSON, is rebuilt as plain data and marked "ok"; a failure becomes
 * a tool error with its message. Which templates are installed is read anew from the data folder
 * whenever a listing or description needs it, so nothing here can go stale.
 */
#include "plantillastool/tool.h"

#include <cmath>

#include "plantillas/instalacion.h"

namespace nexadel::plantillastool {
namespace {

// A missing argument, one that is not a string and arguments that are not an object all give an
// empty string, so callers cannot tell these cases from an empty value.
std::string TextoArgumento(const Json& arguments, const char* nombre) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(nombre);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid UTF-8 bytes become U+FFFD, one per byte, as a JSON encoder writes them.
std::string Utf8Valido(const std::string& texto) {
  std::string limpio;
  limpio.reserve(texto.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(texto[k]); };
  const auto sigue = [&](std::size_t k) { return k < texto.size() && (byte(k) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < texto.size();) {
    const unsigned char c = byte(i);
    // Length of the valid sequence starting here, or 0. The code point is never computed; limits
    // on the second byte do that work: E0 needs at least A0 and F0 at least 90 (else overlong), ED
    // at most 9F (else a surrogate), F4 at most 8F (else above U+10FFFF).
    std::size_t largo = 0;
    if (c < 0x80) {
      largo = 1;
    } else if (c >= 0xC2 && c <= 0xDF && sigue(i + 1)) {
      largo = 2;
    } else if (c >= 0xE0 && c <= 0xEF && sigue(i + 1) && sigue(i + 2) && !(c == 0xE0 && byte(i + 1) < 0xA0) &&
               !(c == 0xED && byte(i + 1) > 0x9F)) {
      largo = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && sigue(i + 1) && sigue(i + 2) && sigue(i + 3) &&
               !(c == 0xF0 && byte(i + 1) < 0x90) && !(c == 0xF4 && byte(i + 1) > 0x8F)) {
      largo = 4;
    }
    if (largo == 0) {
      // Only the lead byte is consumed, so E2 82 followed by "x" yields two replacement characters
      // and then "x".
      limpio += "\xEF\xBF\xBD";
      ++i;
    } else {
      limpio.append(texto, i, largo);
      i += largo;
    }
  }
  return limpio;
}

OrderedJson ListaDeTextos(const std::vector<std::string>& textos) {
  OrderedJson lista = OrderedJson::array();
  for (const std::string& texto : textos) lista.push_back(texto);
  return lista;
}

}  // namespace

Json ComoDatosJson(const OrderedJson& valor) {
  switch (valor.type()) {
    case OrderedJson::value_t::object: {
      Json objeto = Json::object();
      // Cleaning can make two different keys equal, for instance the lone bytes FE and FF; the
      // later member then overwrites the earlier one.
      for (auto it = valor.begin(); it != valor.end(); ++it) objeto[Utf8Valido(it.key())] = ComoDatosJson(it.value());
      return objeto;
    }
    case OrderedJson::value_t::array: {
      Json lista = Json::array();
      for (const OrderedJson& elemento : valor) lista.push_back(ComoDatosJson(elemento));
      return lista;
    }
    case OrderedJson::value_t::string: return Utf8Valido(valor.get_ref<const std::string&>());
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float: {
      // Integers are converted too, so 9007199254740993 comes out as 9007199254740992.
      const double numero = valor.get<double>();
      return std::isfinite(numero) ? Json(numero) : Json(nullptr);
    }
    case OrderedJson::value_t::boolean: return valor.get<bool>();
    default: return nullptr;
  }
}

// The catalogue is kept by reference and must outlive this object; the path is owned.
Tool::Tool(std::filesystem::path raiz, const plantillas::Catalogo& catalogo)
    : raiz_(std::move(raiz)), catalogo_(catalogo) {}

Json Tool::Run(std::string_view tool_name, const Json& arguments) const {
  auto valor = Responder(tool_name, arguments);
  if (!valor) return mcp::ToolError(valor.error().message);
  Json resultado = ComoDatosJson(*valor);
  // Setting a member by name below throws on an array or a scalar, so any such value is replaced
  // by an empty object.
  if (!resultado.is_object()) resultado = Json::object();
  // Set last, so it overrides a member called "ok" in the result itself.
  resultado["ok"] = true;
  return resultado;
}

Result<OrderedJson> Tool::Responder(std::string_view tool_name, const Json& arguments) const {
  if (tool_name == "plantillas_lista") return Lista();
  if (tool_name == "plantillas_describir") return Describir(arguments);
  if (tool_name == "plantillas_instalar") {
    // The null writer leaves the writing of files to Instalar, which keeps them below the data
    // folder.
    auto resultado = plantillas::Instalar(raiz_, nullptr, TextoArgumento(arguments, "plantilla"), catalogo_);
    if (!resultado) return std::unexpected(resultado.error());
    return plantillas::ComoJson(*resultado);
  }
  if (tool_name == "plantillas_ejecutar") {
    // A null value that outlives the call, so the pointer has a valid target when "parametros" is
    // missing or not an object; Ejecutar reads null as no arguments.
    static const Json kSinArgumentos;
    const Json* parametros = &kSinArgumentos;
    if (arguments.is_object()) {
      const auto it = arguments.find("parametros");
      if (it != arguments.end() && it->is_object()) parametros = &*it;
    }
    auto resultado = plantillas::Ejecutar(raiz_, TextoArgumento(arguments, "plantilla"),
                                          TextoArgumento(arguments, "proceso"), *parametros, catalogo_);
    if (!resultado) return std::unexpected(resultado.error());
    return plantillas::ComoJson(*resultado);
  }
  return Fail(ErrorKind::kNotFound, "Tool desconocida: " + std::string(tool_name));
}

Result<OrderedJson> Tool::Lista() const {
  const auto& catalogo = catalogo_.Lista();
  if (!catalogo) return std::unexpected(catalogo.error());
  // Read once before the loop, not per template. If the read fails, the listing still succeeds and
  // shows each template as not installed.
  const std::set<std::string> instaladas = Instaladas();
  // This variable shares its name with the namespace; `plantillas::` below still means the
  // namespace, because lookup before `::` ignores variables.
  OrderedJson plantillas = OrderedJson::array();
  for (const plantillas::Plantilla& p : *catalogo) {
    std::vector<std::string> procesos;
    for (const plantillas::Proceso& proceso : p.Procesos) procesos.push_back(proceso.Nombre);
    OrderedJson entrada = OrderedJson::object();
    entrada["id"] = p.ID;
    entrada["nombre"] = p.Nombre;
    entrada["version"] = p.Version;
    entrada["resumen"] = p.Resumen;
    entrada["tablas"] = ListaDeTextos(p.Tablas);
    entrada["procesos"] = ListaDeTextos(procesos);
    entrada["instalada"] = instaladas.contains(p.ID);
    plantillas.push_back(std::move(entrada));
  }
  OrderedJson resultado = OrderedJson::object();
  resultado["plantillas"] = std::move(plantillas);
  return resultado;
}

Result<OrderedJson> Tool::Describir(const Json& arguments) const {
  auto plantilla = catalogo_.Obtener(TextoArgumento(arguments, "plantilla"));
  if (!plantilla) return std::unexpected(plantilla.error());
  // Two steps: the first `*` unwraps the Result, the second follows the pointer it holds to the
  // template.
  const plantillas::Plantilla& p = **plantilla;
  OrderedJson resultado = OrderedJson::object();
  resultado["plantilla"] = plantillas::ComoJson(p);
  resultado["instalada"] = Instaladas().contains(p.ID);
  // A document that cannot be read becomes an empty string instead of failing the whole
  // description.
  resultado["readme"] = p.Leer("README.md").value_or("");
  resultado["arquitectura"] = p.Leer("ARQUITECTURA.md").value_or("");
  return resultado;
}

std::set<std::string> Tool::Instaladas() const {
  std::set<std::string> ids;
  auto instaladas = plantillas::Instaladas(raiz_);
  if (!instaladas) return ids;
  for (const plantillas::Instalada& instalada : *instaladas) ids.insert(instalada.ID);
  return ids;
}

}  // namespace nexadel::plantillastool
