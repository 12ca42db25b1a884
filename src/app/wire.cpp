#include "app/wire.h"

#include "common/file_tree.h"
#include "common/files.h"
#include "mcp/dispatcher.h"
#include "platform/system.h"

namespace nexadel::app {
namespace {

class WiredStack final : public Stack {
 public:
  const mcp::Protocol& protocol() const override { return *protocol_; }
  const config::AppConfig& config() const override { return config_; }

  config::AppConfig config_;
  std::unique_ptr<mcp::Dispatcher> dispatcher_;
  std::unique_ptr<mcp::Protocol> protocol_;
};

std::expected<void, std::string> openServices(WiredStack& stack) {
  if (auto created = CreateDirectories(stack.config_.CbmCacheDirectory); !created) return created;
  return {};
}

}  // namespace

std::expected<std::vector<toolspec::ToolSpec>, std::string> loadToolSpecs() {
  const auto on_disk = toolspec::DirectoryBeside(platform::CurrentDirectory(), platform::ExecutableDirectory());
  std::expected<std::vector<toolspec::ToolSpec>, std::string> core;
  if (!on_disk.empty()) {
    core = toolspec::loadNamed(*MakeDiskTree(on_disk), {"search.json", "describe.json", "execute.json"});
  } else {
    core = toolspec::loadNamed(EmbeddedTree(), {"tools/search.json", "tools/describe.json", "tools/execute.json"});
  }
  if (!core) return core;
  auto plantillas = toolspec::LoadPlantillas(EmbeddedTree());
  if (!plantillas) return plantillas;
  core->insert(core->end(), plantillas->begin(), plantillas->end());
  return core;
}

std::expected<std::unique_ptr<Stack>, std::string> wire(bool allow_provisioning) {
  (void)allow_provisioning;
  auto stack = std::make_unique<WiredStack>();
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  stack->config_ = std::move(*config);
  if (auto opened = openServices(*stack); !opened) return std::unexpected(opened.error());
  auto specs = loadToolSpecs();
  if (!specs) return std::unexpected(specs.error());
  stack->dispatcher_ = std::make_unique<mcp::Dispatcher>(std::move(*specs), nullptr, nullptr, nullptr, nullptr);
  stack->protocol_ = std::make_unique<mcp::Protocol>(*stack->dispatcher_);
  return stack;
}

}  // namespace nexadel::app
