#include <thread>

#include "platform/browser.h"
#include "platform/process.h"

namespace nexadel::platform::detail {

std::expected<void, std::string> LaunchBrowser(const std::string& url) {
  auto program = FindProgram("xdg-open");
  if (!program) return std::unexpected(program.error());
  auto child = StartBackground(BackgroundOptions{.program = *program, .args = {url}});
  if (!child) return std::unexpected(child.error());
  // Reaped on a thread of its own: a browser started by it may keep it waiting.
  std::thread([started = std::move(*child)] { started->Wait(); }).detach();
  return {};
}

}  // namespace nexadel::platform::detail
