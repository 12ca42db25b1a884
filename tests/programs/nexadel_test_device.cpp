// The program as built, with one part swapped for end-to-end tests: where the
// tunnel would hand the server its device identity, this build reads it from
// NEXADEL_TEST_DEVICE ("public id|public URL|owner|nonce|access token"). The
// shipped program has no such way in.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/system.h"

namespace {

std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nexadel;
  platform::PrepareProcess();
  app::ServeParts parts = app::DefaultServeParts();
  parts.tunnel = [](const app::ServeContext&, http::HttpServer& server) -> std::unique_ptr<app::ServePart> {
    const auto device = platform::GetEnv("NEXADEL_TEST_DEVICE");
    if (!device) return nullptr;
    auto fields = SplitFields(*device);
    fields.resize(5);
    server.SetTunnelDevice(fields[0], fields[1], fields[2], fields[3], fields[4]);
    return nullptr;
  };
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return app::RunCommandLine(args, std::cin, std::cout, std::cerr, parts);
}
