/*
 * Answers a call with a script's catalog record, joined to what a code search for its name finds.
 * A failed lookup ends the call, whereas an absent index or a failed search only affects the extra
 * members. The catalog and the index are held by reference and must outlive the tool.
 */
#include "describe/tool.h"

#include "scriptlookup/lookup_failure.h"
#include "steptrace/step_trace.h"

namespace nexadel::describe {
namespace {

constexpr std::string_view kLabel = "describir script";
constexpr int kCodeSearchLimit = 5;

// The path filter that keeps the code search inside the script's top folder.
std::string FolderFilter(const catalog::ScriptRecord& record) {
  // An empty filter means the script has no folder to narrow the search to.
  if (record.FolderName.empty() || record.FolderName == ".") return {};
  return QuoteRegexMeta(record.FolderName);
}

}  // namespace

// For example "a.b" becomes "a\.b", which no longer matches "axb".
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

DescribeTool::DescribeTool(const catalog::ScriptCatalog& catalog, cbm::CodeIndex& code_index)
    : catalog_(catalog), code_index_(code_index) {}

Json DescribeTool::Run(const Json& arguments, std::stop_token stop) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const auto found = catalog::FindScriptArgument(catalog_, arguments);
  if (!found) return scriptlookup::LookupFailure(catalog_, arguments, found.error(), trace);
  const catalog::ScriptRecord* record = *found;

  // Read once, so that the status reported and the decision to search agree.
  const cbm::IndexStatus status = code_index_.Status().status;
  Json reply{{"ok", true},
             {"scriptName", record->Name},
             {"description", record->Description},
             {"language", record->Language},
             {"entry", record->Entry},
             {"relativePath", record->RelativePath},
             {"cbmStatus", cbm::StatusText(status)}};
  reply["parameters"] = record->Parameters ? CopyJson(*record->Parameters) : Json(nullptr);
  if (status != cbm::IndexStatus::kMissing) {
    auto code = code_index_.SearchCode(record->Name, FolderFilter(*record), kCodeSearchLimit, std::move(stop));
    if (!code) {
      // The reply stays ok, because the script's contract is complete without the search.
      reply["cbmWarning"] = code.error().message;
    } else if (!code->is_null()) {
      reply["cbm"] = std::move(*code);
    }
  }
  trace.End(record->Name);
  return reply;
}

}  // namespace nexadel::describe
