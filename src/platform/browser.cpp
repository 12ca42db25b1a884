/*
 * Hands an address to the platform's launcher only after checking its scheme and bytes, and
 * otherwise returns an error that quotes it.
 */
#include "platform/browser.h"

#include "common/strings.h"

namespace nexadel::platform {

bool IsBrowserAddress(std::string_view url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  std::size_t scheme_length = 0;
  if (lower.starts_with("https://")) {
    scheme_length = 8;
  } else if (lower.starts_with("http://")) {
    scheme_length = 7;
  } else {
    return false;
  }
  if (url.size() == scheme_length) return false;
  for (const char c : url) {
    // Without the cast, bytes from 0x80 up could be negative and be refused as blanks.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"') return false;
  }
  return true;
}

std::expected<void, std::string> OpenInBrowser(std::string_view url) {
  if (!IsBrowserAddress(url)) return std::unexpected("no se abre en el navegador la dirección " + std::string(url));
  return detail::LaunchBrowser(std::string(url));
}

}  // namespace nexadel::platform
