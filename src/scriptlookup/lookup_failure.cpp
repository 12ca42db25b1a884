/*
 * Turns a failed script lookup into a tool error reply and writes the trace's failure line; only
 * kNotFound adds the catalog's names, so the caller can pick one.
 */
#include "scriptlookup/lookup_failure.h"

#include "mcp/tool.h"

namespace nexadel::scriptlookup {

Json LookupFailure(const catalog::ScriptCatalog& catalog, const Json& arguments, const Error& error,
                   const steptrace::StepTrace& trace) {
  Json reply = mcp::ToolError(error.message);
  if (error.Is(ErrorKind::kNotFound)) {
    trace.Fail("no encontrado: " + catalog::ScriptNameArgument(arguments));
    reply["scriptNames"] = catalog.Names();
  } else {
    trace.Fail("script vacío");
  }
  return reply;
}

}  // namespace nexadel::scriptlookup
