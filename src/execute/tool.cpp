/*
 * Runs a catalog script on request and traces the outcome. Run finds the script record, takes its
 * arguments through ArgumentObject and passes both to the executor; the trace ends as a failure or
 * under the script's name.
 */
#include "execute/tool.h"

#include "scriptlookup/lookup_failure.h"
#include "steptrace/step_trace.h"

namespace nexadel::execute {
namespace {

constexpr std::string_view kLabel = "ejecutar script";

// The "error" member as the log shows it: a text plainly, anything else as JSON.
std::string ErrorText(const Json& result) {
  const auto it = result.find("error");
  if (it == result.end()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return Dump(*it, {.escape_html = false});
}

}  // namespace

Result<std::reference_wrapper<const Json>> ArgumentObject(const Json* value) {
  // Static because the function returns a reference: a local empty object would be gone by the
  // time the caller reads it.
  static const Json kEmptyObject = Json::object();
  if (value == nullptr || value->is_null()) return std::cref(kEmptyObject);
  if (!value->is_object()) return Fail(ErrorKind::kInvalidArgument, "arguments debe ser un objeto");
  return std::cref(*value);
}

ExecuteTool::ExecuteTool(const catalog::ScriptCatalog& catalog, const executor::ScriptExecutor& executor)
    : catalog_(catalog), executor_(executor) {}

Json ExecuteTool::Run(const Json& arguments, std::stop_token stop) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const auto found = catalog::FindScriptArgument(catalog_, arguments);
  if (!found) return scriptlookup::LookupFailure(catalog_, arguments, found.error(), trace);
  const catalog::ScriptRecord* record = *found;
  const auto it = arguments.find("arguments");
  // The reference points into `arguments` or to the static empty object, so it stays valid through
  // the executor call below.
  auto script_arguments = ArgumentObject(it == arguments.end() ? nullptr : &*it);
  if (!script_arguments) {
    trace.Fail(script_arguments.error().message);
    return mcp::ToolError(script_arguments.error().message);
  }

  Json result = executor_.Run(script_arguments->get(), *record, std::move(stop));
  const auto ok = result.find("ok");
  // Only an "ok" that is the boolean false is traced as a failure; a missing or non-boolean one
  // counts as success. The result goes back unchanged either way.
  if (ok != result.end() && ok->is_boolean() && !ok->get<bool>()) {
    trace.Fail(ErrorText(result));
  } else {
    trace.End(record->Name);
  }
  return result;
}

}  // namespace nexadel::execute
