#include "app/wire.h"

#include <future>

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "cbm/release.h"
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

// A library tool reached while the script catalog is still loading: the call
// waits for the load, then goes to the tool built over the loaded catalog.
class AfterCatalogLoad final : public mcp::Tool {
 public:
  AfterCatalogLoad(std::shared_future<void> loaded, const std::unique_ptr<mcp::Tool>& tool)
      : loaded_(std::move(loaded)), tool_(tool) {}
  Json Run(const Json& arguments) override {
    loaded_.wait();
    return tool_->Run(arguments);
  }

 private:
  std::shared_future<void> loaded_;
  const std::unique_ptr<mcp::Tool>& tool_;
};

class WiredStack final : public Stack {
 public:
  const mcp::Protocol& protocol() const override { return *protocol_; }
  const config::AppConfig& config() const override { return config_; }

  config::AppConfig config_;
  // appServices: shared by the tools (and later the HTTP server).
  std::unique_ptr<catalog::ScriptCatalog> scriptCatalog_;
  std::unique_ptr<cbm::Client> cbmClient_;
  executor::ScriptExecutor executor_;
  // Built by the catalog load; reached only through the waiting wrappers.
  std::unique_ptr<mcp::Tool> search_, describe_, execute_;
  std::shared_future<void> libraryToolsReady_;
  std::unique_ptr<AfterCatalogLoad> searchEntry_, describeEntry_, executeEntry_;
  std::unique_ptr<plantillastool::Tool> plantillas_;
  std::unique_ptr<mcp::Dispatcher> dispatcher_;
  std::unique_ptr<mcp::Protocol> protocol_;
  // Declared last so that it is destroyed first: the destructor waits for the load.
  std::future<void> catalogLoad_;
  // Ends a download of the code index program still running at the end.
  std::stop_source provisioningStop_;

  ~WiredStack() override { provisioningStop_.request_stop(); }
};

// Loads the script catalog and builds the three library tools over it. The load
// reads every manifest and entry of the library; it runs beside the start of the
// transport so that the first messages (initialize, tools/list) need not wait.
void startCatalogLoad(WiredStack& stack) {
  std::promise<void> ready;
  stack.libraryToolsReady_ = ready.get_future().share();
  stack.catalogLoad_ = std::async(std::launch::async, [&stack, ready = std::move(ready)]() mutable {
    stack.scriptCatalog_ = std::make_unique<catalog::ScriptCatalog>(catalog::Load(stack.config_.LibraryDirectory));
    stack.search_ = std::make_unique<search::SearchTool>(*stack.scriptCatalog_, *stack.cbmClient_);
    stack.describe_ = std::make_unique<describe::DescribeTool>(*stack.scriptCatalog_, *stack.cbmClient_);
    stack.execute_ = std::make_unique<execute::ExecuteTool>(*stack.scriptCatalog_, stack.executor_);
    ready.set_value();
  });
  stack.searchEntry_ = std::make_unique<AfterCatalogLoad>(stack.libraryToolsReady_, stack.search_);
  stack.describeEntry_ = std::make_unique<AfterCatalogLoad>(stack.libraryToolsReady_, stack.describe_);
  stack.executeEntry_ = std::make_unique<AfterCatalogLoad>(stack.libraryToolsReady_, stack.execute_);
}

std::expected<void, std::string> openServices(WiredStack& stack) {
  const config::AppConfig& config = stack.config_;
  if (auto created = CreateDirectories(config.CbmCacheDirectory); !created) return created;
  // Used by the index run only when downloading is allowed (serve).
  cbm::EnsureBinaryFn fetch = [stop = stack.provisioningStop_.get_token()](
                                  const std::filesystem::path& target) -> std::expected<void, std::string> {
    release::Options options;
    options.stop = stop;
    if (auto placed = cbm::EnsureBinary(target, options); !placed) return std::unexpected(placed.error().message);
    return {};
  };
  stack.cbmClient_ = std::make_unique<cbm::Client>(config.CbmBinaryPath, config.InstalledCbmPath(),
                                                   config.CbmCacheDirectory, config.CbmProjectName, config.IndexMode,
                                                   cbm::CliTimeouts{}, std::move(fetch));
  startCatalogLoad(stack);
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
  stack->plantillas_ = std::make_unique<plantillastool::Tool>(stack->config_.DataDirectory);
  stack->dispatcher_ = std::make_unique<mcp::Dispatcher>(std::move(*specs), stack->searchEntry_.get(),
                                                         stack->describeEntry_.get(), stack->executeEntry_.get(),
                                                         stack->plantillas_.get());
  stack->protocol_ = std::make_unique<mcp::Protocol>(*stack->dispatcher_);
  return stack;
}

}  // namespace nexadel::app
