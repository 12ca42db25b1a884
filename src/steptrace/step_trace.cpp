/*
 * Logs a step's start in Begin and its outcome in End or Fail; destruction logs nothing, so
 * callers must close each path themselves.
 */
#include "steptrace/step_trace.h"

#include "common/log.h"

namespace nexadel::steptrace {

StepTrace StepTrace::Begin(std::string label) {
  LogLine(label + " antes");
  return StepTrace(std::move(label));
}

void StepTrace::End(std::string_view result) const {
  LogLine(label_ + " despues resultado=" + std::string(result));
}

void StepTrace::Fail(std::string_view error) const {
  LogLine(label_ + " despues error=" + std::string(error));
}

}  // namespace nexadel::steptrace
