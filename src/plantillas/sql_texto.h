#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nexadel::plantillas {

// A lower-case ASCII letter, then 1 to 40 lower-case letters, digits or underscores.
bool IdValido(std::string_view id);

// The text with every byte inside a single-quoted literal turned into a space (the
// quotes stay). A doubled quote flips the state twice, so it needs no special case.
std::string BlanquearLiterales(std::string_view sql);

// The ":name" parameters of the text in order of appearance (repeats included): a
// colon at the start or after a byte that is not a colon, letter, digit or '_',
// then [a-z_][a-z0-9_]*.
std::vector<std::string> ParametrosUsados(std::string_view sql);

}  // namespace nexadel::plantillas
