#pragma once

#include "catalog/script_catalog.h"
#include "common/error.h"
#include "common/json.h"
#include "steptrace/step_trace.h"

namespace nexadel::scriptlookup {

// The answer of describe and execute to a "script" argument that names no script
// (the catalog's names beside the error) or is empty, its trace line written.
Json LookupFailure(const catalog::ScriptCatalog& catalog, const Json& arguments, const Error& error,
                   const steptrace::StepTrace& trace);

}  // namespace nexadel::scriptlookup
