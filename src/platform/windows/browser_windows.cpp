/*
 * Opens a URL by starting the system's rundll32 in the background with url.dll's protocol handler;
 * failing to find or to start it is returned as an error.
 */
#include "platform/browser.h"
#include "platform/process.h"

namespace nexadel::platform::detail {

std::expected<void, std::string> LaunchBrowser(const std::string& url) {
  auto rundll32 = FindSystemProgram("rundll32");
  if (!rundll32) return std::unexpected(rundll32.error());
  auto child = StartBackground(BackgroundOptions{.program = *rundll32, .args = {"url.dll,FileProtocolHandler", url}});
  if (!child) return std::unexpected(child.error());
  return {};  // the handle goes; the browser goes on
}

}  // namespace nexadel::platform::detail
