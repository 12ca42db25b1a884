#pragma once

#include <string>
#include <string_view>

namespace nexadel::plantillas {

// The text in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// other control characters and invalid UTF-8 bytes as \xNN, and non-printable code
// points (spaces other than ' ', format characters, private use) as \uNNNN or
// \UNNNNNNNN. Printable characters, accented letters included, stay as they are.
std::string QuoteGo(std::string_view text);

}  // namespace nexadel::plantillas
