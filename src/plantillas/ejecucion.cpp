/*
 * Runs one named process of an installed template on the user's database and returns its rows as
 * JSON objects. Whatever can be checked without the database comes first: the template, the
 * process, the arguments and the SQL file. Only then is the database opened, the installation
 * confirmed on that connection, and the statement prepared, bound and stepped. The arguments are
 * converted to typed SQL values beforehand and reach the statement by binding, so their text does
 * not become part of the SQL.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "plantillas/base_datos.h"
#include "plantillas/instalacion.h"
#include "plantillas/internos.h"
#include "plantillas/quote.h"

namespace nexadel::plantillas {
namespace fs = std::filesystem;
namespace {

// Compared with size(), so it counts bytes: 2001 letters "ñ" in UTF-8 take 4002 bytes and are
// refused.
constexpr std::size_t kMaxBytesTexto = 4000;
constexpr std::size_t kMaxFilas = 500;

using Argumentos = std::vector<std::pair<std::string, ValorSQL>>;

// The constraint errors of the schemas' business rules get a friendlier lead-in.
std::string amable(std::string error) {
  if (error.find("CHECK constraint failed") == std::string::npos) return error;
  return "los datos no cumplen las reglas de la plantilla: " + error;
}

// A whole JSON number as a 64-bit integer; outside that range it stays a double.
ValorSQL Entero(const Json& valor) {
  // Unsigned values also answer true to is_number_integer(), so they are excluded here and get
  // their own range test below.
  if (valor.is_number_integer() && !valor.is_number_unsigned()) return valor.get<std::int64_t>();
  if (valor.is_number_unsigned()) {
    const std::uint64_t sin_signo = valor.get<std::uint64_t>();
    if (sin_signo <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(sin_signo);
    }
    return static_cast<double>(sin_signo);
  }
  const double real = valor.get<double>();
  // The upper bound is exclusive because 2^63 itself does not fit in the integer type, while -2^63
  // does; casting a double outside the range is undefined. The cast also cuts fractions, so
  // Convertir refuses those before calling: 3.0 arrives here and becomes 3.
  if (real >= -9223372036854775808.0 && real < 9223372036854775808.0) return static_cast<std::int64_t>(real);
  return real;
}

// Checks one argument against its declaration and picks the SQL type: "texto" gives a string,
// "numero" a double even for 3, and "entero" goes through Entero.
Result<ValorSQL> Convertir(const std::string& nombre, const Parametro& parametro, const Json& valor) {
  if (parametro.Tipo == "texto") {
    if (!valor.is_string()) return Falla(ErrorKind::kInvalidArgument, nombre + " debe ser texto");
    const std::string& texto = valor.get_ref<const std::string&>();
    if (texto.size() > kMaxBytesTexto) {
      return Falla(ErrorKind::kInvalidArgument, nombre + " pasa de " + std::to_string(kMaxBytesTexto) + " caracteres");
    }
    if (!parametro.Valores.empty() &&
        std::find(parametro.Valores.begin(), parametro.Valores.end(), texto) == parametro.Valores.end()) {
      return Falla(ErrorKind::kInvalidArgument, nombre + " debe ser uno de: " + Unir(parametro.Valores, ", "));
    }
    return texto;
  }
  if (parametro.Tipo == "numero" || parametro.Tipo == "entero") {
    // The order matters: get<double>() throws on a value that is not a number, so the type is
    // tested first.
    if (!valor.is_number() || !std::isfinite(valor.get<double>()))
      return Falla(ErrorKind::kInvalidArgument, nombre + " debe ser un número");
    if (parametro.Tipo == "numero") return valor.get<double>();
    if (valor.is_number_float()) {
      const double real = valor.get<double>();
      // A float without a fraction is accepted as whole: 2.0 passes, 2.5 does not.
      if (real != std::trunc(real)) return Falla(ErrorKind::kInvalidArgument, nombre + " debe ser entero");
    }
    return Entero(valor);
  }
  return Falla(ErrorKind::kInvalidArgument, "tipo desconocido en " + nombre);
}

// Checks the arguments against the declarations and gives one value per declared
// parameter, in name order (absent or null optional ones as NULL).
Result<Argumentos> ArgumentosDe(const Proceso& proceso, const Json& dados) {
  // Arguments that are not a JSON object count as none given, so they fail only when a required
  // parameter is declared.
  const bool hay = dados.is_object();
  if (hay) {
    for (auto it = dados.begin(); it != dados.end(); ++it) {
      if (!proceso.Parametros.contains(it.key())) {
        return Falla(ErrorKind::kInvalidArgument,
                     "el proceso " + proceso.Nombre + " no acepta el parámetro " + QuoteGo(it.key()));
      }
    }
  }
  Argumentos valores;
  for (const auto& [nombre, parametro] : proceso.Parametros) {
    const auto it = hay ? dados.find(nombre) : dados.end();
    // An explicit null is treated like an absent argument, so a required parameter given as null
    // is reported as missing.
    if (hay && it != dados.end() && !it->is_null()) {
      auto convertido = Convertir(nombre, parametro, *it);
      if (!convertido) return Falla(convertido.error());
      valores.emplace_back(nombre, std::move(*convertido));
    } else if (parametro.Requerido) {
      return Falla(ErrorKind::kInvalidArgument, "falta el parámetro " + nombre + " (" + parametro.Descripcion + ")");
    } else {
      valores.emplace_back(nombre, ValorSQL{});
    }
  }
  return valores;
}

// Matches the exact id. A database that lacks the installation table gives an empty list and so
// false, not an error.
Result<bool> EstaInstalada(BaseDatos& bd, const std::string& id) {
  auto instaladas = InstaladasEn(bd);
  if (!instaladas) return Falla(instaladas.error());
  for (const Instalada& instalada : *instaladas) {
    if (instalada.ID == id) return true;
  }
  return false;
}

}  // namespace

Result<ResultadoEjecutar> Ejecutar(const fs::path& raiz, std::string_view id, std::string_view nombre_proceso,
                                   const Json& dados, const Catalogo& catalogo) {
  auto plantilla = catalogo.Obtener(id);
  if (!plantilla) return Falla(plantilla.error());
  const Plantilla& p = **plantilla;
  auto proceso = p.Proceso(nombre_proceso);
  if (!proceso) return Falla(proceso.error());
  auto valores = ArgumentosDe(**proceso, dados);
  if (!valores) return Falla(valores.error());
  auto sql = p.Leer((*proceso)->Archivo);
  if (!sql) return Falla(sql.error());

  // The installation check and the run share one connection; a data folder without
  // a database has nothing installed, and none is created for it.
  const std::string no_instalada =
      "la plantilla " + p.ID + " no está instalada en tu carpeta: usa plantillas_instalar primero";
  std::error_code ec;
  // With an error code, exists() gives false instead of throwing, so a path that cannot be
  // examined is also answered as not installed.
  if (!fs::exists(RutaBD(raiz), ec)) return Falla(ErrorKind::kNotFound, no_instalada);
  auto bd = AbrirBD(raiz);
  if (!bd) return Falla(bd.error());
  auto instalada = EstaInstalada(**bd, p.ID);
  if (!instalada) return Falla(instalada.error());
  if (!*instalada) return Falla(ErrorKind::kNotFound, no_instalada);

  auto consulta = Consulta::Preparar(**bd, sentencia(*sql));
  if (!consulta) return Falla(ErrorKind::kIo, amable(consulta.error().message));
  // There is one entry per declared parameter, so omitted optional ones are bound as NULL
  // explicitly.
  for (const auto& [nombre, valor] : *valores) consulta->EnlazarNombre(nombre, valor);

  ResultadoEjecutar resultado{p.ID, (*proceso)->Nombre, {}, false};
  std::vector<std::string> columnas;
  for (int i = 0; i < consulta->Columnas(); ++i) columnas.push_back(consulta->NombreColumna(i));
  Consulta::Paso paso;
  while ((paso = consulta->Avanzar()) == Consulta::Paso::kFila) {
    // Tested after a further row has been fetched, which tells a full result from a cut one: with
    // exactly 500 rows the next step ends the loop and the flag stays false; with 501 the last row
    // is dropped and the flag is set.
    if (resultado.Filas.size() == kMaxFilas) {
      resultado.Truncado = true;
      break;
    }
    Json fila = Json::object();
    // Members are keyed by column name, so two columns of the same name leave one member with the
    // value of the later one. Giving them distinct aliases in the SQL keeps both.
    for (std::size_t i = 0; i < columnas.size(); ++i) fila[columnas[i]] = consulta->Valor(static_cast<int>(i));
    resultado.Filas.push_back(std::move(fila));
  }
  // The loop also ends on failure, so the last step has to be examined. Constraint violations show
  // up while stepping, hence amable() here as well as after preparing.
  if (paso == Consulta::Paso::kError) return Falla(ErrorKind::kIo, amable((*bd)->UltimoError()));
  return resultado;
}

}  // namespace nexadel::plantillas
