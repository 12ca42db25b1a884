#include "app/wire.h"

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "common/file_tree.h"
#include "common/files.h"
#include "describe/tool.h"
#include "execute/tool.h"
#include "executor/script_executor.h"
#include "mcp/dispatcher.h"
#include "plantillastool/tool.h"
#include "platform/system.h"
#include "search/tool.h"

namespace nexadel::app {
namespace {

class WiredStack final : public Stack {
 public:
  const mcp::Protocol& protocol() const override { return *protocol_; }
  const config::AppConfig& config() const override { return config_; }

  config::AppConfig config_;
  // appServices: shared by the tools (and later the HTTP server).
  std::unique_ptr<catalog::ScriptCatalog> scriptCatalog_;
  std::unique_ptr<cbm::Client> cbmClient_;
  executor::ScriptExecutor executor_;
  std::unique_ptr<search::SearchTool> search_;
  std::unique_ptr<describe::DescribeTool> describe_;
  std::unique_ptr<execute::ExecuteTool> execute_;
  std::unique_ptr<plantillastool::Tool> plantillas_;
  std::unique_ptr<mcp::Dispatcher> dispatcher_;
  std::unique_ptr<mcp::Protocol> protocol_;
};

std::expected<void, std::string> openServices(WiredStack& stack) {
  const config::AppConfig& config = stack.config_;
  if (auto created = CreateDirectories(config.CbmCacheDirectory); !created) return created;
  stack.scriptCatalog_ = std::make_unique<catalog::ScriptCatalog>(catalog::Load(config.LibraryDirectory));
  stack.cbmClient_ = std::make_unique<cbm::Client>(config.CbmBinaryPath, config.InstalledCbmPath(),
                                                   config.CbmCacheDirectory, config.CbmProjectName, config.IndexMode);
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
  auto stack = std::make_unique<WiredStack>();
  auto config = config::Load(EmbeddedTree());
  if (!config) return std::unexpected(config.error());
  stack->config_ = std::move(*config);
  if (auto opened = openServices(*stack); !opened) return std::unexpected(opened.error());
  stack->cbmClient_->StartIndex(stack->config_.LibraryDirectory, allow_provisioning);
  auto specs = loadToolSpecs();
  if (!specs) return std::unexpected(specs.error());
  stack->search_ = std::make_unique<search::SearchTool>(*stack->scriptCatalog_, *stack->cbmClient_);
  stack->describe_ = std::make_unique<describe::DescribeTool>(*stack->scriptCatalog_, *stack->cbmClient_);
  stack->execute_ = std::make_unique<execute::ExecuteTool>(*stack->scriptCatalog_, stack->executor_);
  stack->plantillas_ = std::make_unique<plantillastool::Tool>(stack->config_.DataDirectory);
  stack->dispatcher_ = std::make_unique<mcp::Dispatcher>(std::move(*specs), stack->search_.get(),
                                                         stack->describe_.get(), stack->execute_.get(),
                                                         stack->plantillas_.get());
  stack->protocol_ = std::make_unique<mcp::Protocol>(*stack->dispatcher_);
  return stack;
}

}  // namespace nexadel::app
