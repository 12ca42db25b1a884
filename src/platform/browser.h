#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nexadel::platform {

// Opens a web address in the user's default browser and returns without waiting
// for it: on Windows through "rundll32" with "url.dll,FileProtocolHandler", elsewhere
// through "xdg-open" when it is on the search path. The error says why nothing
// could be started.
//
// Only an "http://" or "https://" address without blanks, quotes or control
// characters is handed on: the handler would start a program for a "file:" one,
// and addresses come from the network.
std::expected<void, std::string> OpenInBrowser(std::string_view url);

// Whether OpenInBrowser accepts the address (see above).
bool IsBrowserAddress(std::string_view url);

namespace detail {
// The platform side of OpenInBrowser, given an address already checked.
std::expected<void, std::string> LaunchBrowser(const std::string& url);
}  // namespace detail

}  // namespace nexadel::platform
