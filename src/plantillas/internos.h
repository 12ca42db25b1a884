#pragma once

#include <expected>
#include <string>
#include <vector>

#include "plantillas/base_datos.h"
#include "plantillas/instalacion.h"

namespace nexadel::plantillas {

// The rows of `_plantillas` read on an open connection; empty when the table is missing.
std::expected<std::vector<Instalada>, std::string> instaladasEn(BaseDatos& bd);

}  // namespace nexadel::plantillas
