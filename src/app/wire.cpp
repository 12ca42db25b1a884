#include "app/wire.h"

#include <functional>
#include <future>
#include <optional>

#include "catalog/script_catalog.h"
#include "cbm/client.h"
#include "cbm/release.h"
#include "common/file_tree.h"
#include "common/files.h"
#include "common/mutex.h"
#include "describe/tool.h"
#include "execute/tool.h"
#include "executor/script_executor.h"
#include "mcp/dispatcher.h"
#include "plantillastool/tool.h"
#include "platform/system.h"
#include "search/tool.h"

namespace nexadel::app {
namespace {

using BuiltTool = std::shared_future<std::unique_ptr<mcp::Tool>>;

// A library tool reached while the script catalog is still loading: the call
// waits for the tool that the load builds, then goes to it.
class AfterCatalogLoad final : public mcp::Tool {
 public:
  explicit AfterCatalogLoad(BuiltTool tool) : tool_(std::move(tool)) {}
  Json Run(const Json& arguments, std::stop_token stop = {}) override {
    return tool_.get()->Run(arguments, std::move(stop));
  }

 private:
  BuiltTool tool_;
};

// A library tool when the embedded library could not be copied into the data
// folder: every call answers why.
class LibraryCopyFailed final : public mcp::Tool {
 public:
  explicit LibraryCopyFailed(std::string message) : message_(std::move(message)) {}
  Json Run(const Json&, std::stop_token = {}) override { return mcp::ToolError(message_); }

 private:
  std::string message_;
};

struct LibraryTools {
  BuiltTool search, describe, execute;
};

class WiredStack final : public Stack {
 public:
  const mcp::Protocol& protocol() const override { return *protocol_; }
  const config::AppConfig& config() const override { return config_; }
  std::size_t ScriptCount() const override {
    catalog_built_.wait();
    return script_catalog_->Count();
  }
  bool ScriptCatalogLoaded() const override {
    return catalog_built_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  const cbm::CodeIndex& code_index() const override { return *cbm_client_; }
  Result<void> WaitLibraryCopy() const override { return library_copied_.get(); }
  // The run starts once it is asked for and the library is in place, whichever
  // comes last.
  void StartCodeIndex() override {
    MutexLock lock(index_mutex_);
    index_asked_ = true;
    if (library_in_place_) cbm_client_->StartIndex(config_.LibraryDirectory, allow_provisioning_);
  }
  void LibraryInPlace() {
    MutexLock lock(index_mutex_);
    library_in_place_ = true;
    if (index_asked_) cbm_client_->StartIndex(config_.LibraryDirectory, allow_provisioning_);
  }

  config::AppConfig config_;
  bool allow_provisioning_ = false;
  LibraryCopyAt library_copy_at_ = LibraryCopyAt::kBeforeReturn;
  std::promise<Result<void>> library_copy_done_;
  std::shared_future<Result<void>> library_copied_ = library_copy_done_.get_future().share();
  Mutex index_mutex_;
  bool index_asked_ GUARDED_BY(index_mutex_) = false;
  bool library_in_place_ GUARDED_BY(index_mutex_) = false;
  // Ends a download of the code index program still running at the end.
  std::stop_source provisioning_stop_;
  // Services shared by the tools (and later the HTTP server).
  std::unique_ptr<cbm::Client> cbm_client_;
  executor::ScriptExecutor executor_;
  std::unique_ptr<catalog::ScriptCatalog> script_catalog_;  // set by the catalog load
  std::unique_ptr<plantillastool::Tool> plantillas_;
  // The entries of the name → tool map; they own the library tools once built.
  std::vector<std::unique_ptr<mcp::Tool>> tools_;
  std::unique_ptr<mcp::Dispatcher> dispatcher_;
  std::unique_ptr<mcp::Protocol> protocol_;
  std::optional<std::stop_callback<std::function<void()>>> stop_code_index_;
  BuiltTool catalog_built_;  // ready once the catalog and the library tools are
  // Declared last so that it is destroyed first: the destructor waits for the load.
  std::future<void> catalog_load_;

  ~WiredStack() override { provisioning_stop_.request_stop(); }
};

// Copies the embedded library into the data folder when Wire left that to the
// catalog load; on failure the library tools answer with the reason.
Result<void> CopyLibraryBeforeCatalog(WiredStack& stack) {
  if (stack.library_copy_at_ != LibraryCopyAt::kWithCatalogLoad) return {};
  auto copied = config::CopyEmbeddedLibrary(stack.config_, EmbeddedTree());
  stack.library_copy_done_.set_value(copied);
  if (!copied) return copied;
  stack.LibraryInPlace();
  return {};
}

// Loads the script catalog and builds the three library tools over it. The load
// reads every manifest and entry of the library; it runs beside the start of the
// transport so that the first messages (initialize, tools/list) need not wait.
// So does the copy of the embedded library, when Wire leaves it to the load.
LibraryTools StartCatalogLoad(WiredStack& stack) {
  std::promise<std::unique_ptr<mcp::Tool>> search_tool, describe_tool, execute_tool;
  LibraryTools tools{search_tool.get_future().share(), describe_tool.get_future().share(),
                     execute_tool.get_future().share()};
  stack.catalog_load_ = std::async(std::launch::async, [&stack, search_tool = std::move(search_tool),
                                                        describe_tool = std::move(describe_tool),
                                                        execute_tool = std::move(execute_tool)]() mutable {
    if (auto copied = CopyLibraryBeforeCatalog(stack); !copied) {
      stack.script_catalog_ = std::make_unique<catalog::ScriptCatalog>();
      search_tool.set_value(std::make_unique<LibraryCopyFailed>(copied.error().message));
      describe_tool.set_value(std::make_unique<LibraryCopyFailed>(copied.error().message));
      execute_tool.set_value(std::make_unique<LibraryCopyFailed>(copied.error().message));
      return;
    }
    stack.script_catalog_ = std::make_unique<catalog::ScriptCatalog>(catalog::Load(stack.config_.LibraryDirectory));
    const catalog::ScriptCatalog& scripts = *stack.script_catalog_;
    search_tool.set_value(std::make_unique<search::SearchTool>(scripts, *stack.cbm_client_));
    describe_tool.set_value(std::make_unique<describe::DescribeTool>(scripts, *stack.cbm_client_));
    execute_tool.set_value(std::make_unique<execute::ExecuteTool>(scripts, stack.executor_));
  });
  return tools;
}

// The name → tool map: the library tools behind the catalog load, and the four
// template names on the template tool.
mcp::ToolMap BuildToolMap(WiredStack& stack, const LibraryTools& library) {
  mcp::ToolMap tools;
  auto add = [&](std::string_view name, std::unique_ptr<mcp::Tool> tool) {
    tools.emplace(std::string(name), tool.get());
    stack.tools_.push_back(std::move(tool));
  };
  add("search", std::make_unique<AfterCatalogLoad>(library.search));
  add("describe", std::make_unique<AfterCatalogLoad>(library.describe));
  add("execute", std::make_unique<AfterCatalogLoad>(library.execute));
  for (std::string_view name : plantillastool::kToolNames) {
    add(name, std::make_unique<plantillastool::NamedTool>(*stack.plantillas_, name));
  }
  return tools;
}

Result<void> OpenServices(WiredStack& stack, std::stop_token program_stop) {
  const config::AppConfig& config = stack.config_;
  if (auto created = CreateDirectories(config.CbmCacheDirectory); !created) return created;
  // Used by the index run only when downloading is allowed (serve).
  cbm::EnsureBinaryFn fetch = [stop = stack.provisioning_stop_.get_token()](const std::filesystem::path& target) {
    release::Options options;
    options.stop = stop;
    return cbm::EnsureBinary(target, options);
  };
  stack.cbm_client_ =
      std::make_unique<cbm::Client>(config.CbmBinaryPath, config.InstalledCbmPath(), config.CbmCacheDirectory,
                                    config.CbmProjectName, config.IndexMode, cbm::CliTimeouts{}, std::move(fetch));
  cbm::Client& client = *stack.cbm_client_;
  std::stop_source& provisioning = stack.provisioning_stop_;
  stack.stop_code_index_.emplace(std::move(program_stop), std::function<void()>([&client, &provisioning] {
                                   provisioning.request_stop();
                                   client.Stop();
                                 }));
  stack.plantillas_ = std::make_unique<plantillastool::Tool>(config.DataDirectory);
  return {};
}

}  // namespace

Result<std::vector<toolspec::ToolSpec>> LoadToolSpecs() {
  const auto on_disk = toolspec::DirectoryBeside(platform::CurrentDirectory(), platform::ExecutableDirectory());
  Result<std::vector<toolspec::ToolSpec>> core;
  if (!on_disk.empty()) {
    core = toolspec::LoadNamed(*MakeDiskTree(on_disk), {"search.json", "describe.json", "execute.json"});
  } else {
    core = toolspec::LoadNamed(EmbeddedTree(), {"tools/search.json", "tools/describe.json", "tools/execute.json"});
  }
  if (!core) return core;
  auto plantillas = toolspec::LoadPlantillas(EmbeddedTree());
  if (!plantillas) return plantillas;
  core->insert(core->end(), plantillas->begin(), plantillas->end());
  return core;
}

Result<std::unique_ptr<Stack>> Wire(bool allow_provisioning, std::stop_token program_stop, CodeIndexStart index_start,
                                    LibraryCopyAt library_copy_at) {
  auto stack = std::make_unique<WiredStack>();
  stack->allow_provisioning_ = allow_provisioning;
  stack->library_copy_at_ = library_copy_at;
  auto config =
      config::Load(EmbeddedTree(), library_copy_at == LibraryCopyAt::kBeforeReturn ? config::LibraryCopy::kInLoad
                                                                                   : config::LibraryCopy::kByCaller);
  if (!config) return std::unexpected(config.error());
  stack->config_ = std::move(*config);
  if (auto opened = OpenServices(*stack, std::move(program_stop)); !opened) return std::unexpected(opened.error());
  if (library_copy_at == LibraryCopyAt::kBeforeReturn) {
    stack->library_copy_done_.set_value({});
    stack->LibraryInPlace();
  }
  const LibraryTools library = StartCatalogLoad(*stack);
  stack->catalog_built_ = library.execute;
  if (index_start == CodeIndexStart::kAtOnce) stack->StartCodeIndex();
  auto specs = LoadToolSpecs();
  if (!specs) return std::unexpected(specs.error());
  stack->dispatcher_ = std::make_unique<mcp::Dispatcher>(std::move(*specs), BuildToolMap(*stack, library));
  stack->protocol_ = std::make_unique<mcp::Protocol>(*stack->dispatcher_, kInstructions);
  return stack;
}

}  // namespace nexadel::app
