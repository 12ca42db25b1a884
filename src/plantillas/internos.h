#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plantillas/base_datos.h"
#include "plantillas/instalacion.h"

namespace nexadel::plantillas {

inline std::unexpected<std::string> Falla(std::string mensaje) { return std::unexpected(std::move(mensaje)); }

inline std::string Unir(const std::vector<std::string>& textos, std::string_view separador) {
  std::string unido;
  for (std::size_t i = 0; i < textos.size(); ++i) {
    if (i > 0) unido.append(separador);
    unido += textos[i];
  }
  return unido;
}

// The rows of `_plantillas` read on an open connection; empty when the table is missing.
std::expected<std::vector<Instalada>, std::string> instaladasEn(BaseDatos& bd);

}  // namespace nexadel::plantillas
