#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "plantillas/catalogo.h"

namespace nexadel::plantillas {

// Decodes the first JSON value of a "plantilla.json" text (anything after it is not
// read) strictly: a key that names no field, at any level but the free-form example
// arguments, fails, and so does a value of the wrong JSON type. JSON null leaves a
// field at its zero value.
Result<Plantilla> DecodificarPlantilla(std::string_view texto);

}  // namespace nexadel::plantillas
