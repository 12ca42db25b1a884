#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "plantillas/base_datos.h"
#include "plantillas/instalacion.h"

namespace nexadel::plantillas {

// A failure of the template package: its kind and its Spanish text.
inline std::unexpected<Error> Falla(ErrorKind tipo, std::string mensaje) { return Fail(tipo, std::move(mensaje)); }
// A failure passed on as it came.
inline std::unexpected<Error> Falla(Error error) { return std::unexpected(std::move(error)); }

inline std::string Unir(const std::vector<std::string>& textos, std::string_view separador) {
  std::string unido;
  for (std::size_t i = 0; i < textos.size(); ++i) {
    if (i > 0) unido.append(separador);
    unido += textos[i];
  }
  return unido;
}

// The rows of `_plantillas` read on an open connection; empty when the table is missing.
Result<std::vector<Instalada>> InstaladasEn(BaseDatos& bd);

}  // namespace nexadel::plantillas
