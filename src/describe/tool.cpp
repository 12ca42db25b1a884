#include "describe/tool.h"

#include "catalog/text_case.h"
#include "steptrace/step_trace.h"

namespace nexadel::describe {
namespace {

constexpr std::string_view kLabel = "describir script";
constexpr int kCodeSearchLimit = 5;

// The path filter that keeps the code search inside the script's top folder.
std::string FolderFilter(const catalog::ScriptRecord& record) {
  if (record.FolderName.empty() || record.FolderName == ".") return {};
  return QuoteRegexMeta(record.FolderName);
}

}  // namespace

std::string QuoteRegexMeta(std::string_view text) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::string ScriptNameArgument(const Json& arguments) {
  const auto it = arguments.find("script");
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(catalog::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

Json ScriptNotFound(const catalog::ScriptCatalog& catalog, std::string_view name) {
  Json reply = mcp::ToolError("script no encontrado: " + std::string(name));
  reply["scriptNames"] = catalog.Names();
  return reply;
}

std::expected<const catalog::ScriptRecord*, Json> FindScriptArgument(const catalog::ScriptCatalog& catalog,
                                                                     const Json& arguments,
                                                                     const steptrace::StepTrace& trace) {
  const std::string name = ScriptNameArgument(arguments);
  if (name.empty()) {
    trace.Fail("script vacío");
    return std::unexpected(mcp::ToolError("script es requerido"));
  }
  const catalog::ScriptRecord* record = catalog.Find(name);
  if (record == nullptr) {
    trace.Fail("no encontrado: " + name);
    return std::unexpected(ScriptNotFound(catalog, name));
  }
  return record;
}

DescribeTool::DescribeTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index)
    : catalog_(catalog), code_index_(code_index) {}

Json DescribeTool::Run(const Json& arguments) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const auto found = FindScriptArgument(catalog_, arguments, trace);
  if (!found) return found.error();
  const catalog::ScriptRecord* record = *found;

  const std::string status = code_index_.Status().status;
  Json reply{{"ok", true},
             {"scriptName", record->Name},
             {"description", record->Description},
             {"language", record->Language},
             {"entry", record->Entry},
             {"relativePath", record->RelativePath},
             {"cbmStatus", status}};
  reply["parameters"] = record->Parameters ? CopyJson(*record->Parameters) : Json(nullptr);
  if (status != cbm::kStatusMissing) {
    auto found = code_index_.SearchCode(record->Name, FolderFilter(*record), kCodeSearchLimit);
    if (!found) {
      reply["cbmWarning"] = found.error();
    } else if (!found->is_null()) {
      reply["cbm"] = std::move(*found);
    }
  }
  trace.End(record->Name);
  return reply;
}

}  // namespace nexadel::describe
