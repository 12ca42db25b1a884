#include "execute/tool.h"

#include "describe/tool.h"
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

std::expected<std::reference_wrapper<const Json>, std::string> argumentObject(const Json* value) {
  static const Json kEmptyObject = Json::object();
  if (value == nullptr || value->is_null()) return std::cref(kEmptyObject);
  if (!value->is_object()) return std::unexpected(std::string("arguments debe ser un objeto"));
  return std::cref(*value);
}

ExecuteTool::ExecuteTool(const catalog::ScriptCatalog& catalog, const executor::ScriptExecutor& executor)
    : catalog_(catalog), executor_(executor) {}

Json ExecuteTool::Run(const Json& arguments) {
  const auto trace = steptrace::StepTrace::Begin(std::string(kLabel));
  const auto found = describe::FindScriptArgument(catalog_, arguments, trace);
  if (!found) return found.error();
  const catalog::ScriptRecord* record = *found;
  const auto it = arguments.find("arguments");
  auto script_arguments = argumentObject(it == arguments.end() ? nullptr : &*it);
  if (!script_arguments) {
    trace.Fail(script_arguments.error());
    return mcp::ToolError(script_arguments.error());
  }

  Json result = executor_.Run(script_arguments->get(), *record);
  const auto ok = result.find("ok");
  if (ok != result.end() && ok->is_boolean() && !ok->get<bool>()) {
    trace.Fail(ErrorText(result));
  } else {
    trace.End(record->Name);
  }
  return result;
}

}  // namespace nexadel::execute
