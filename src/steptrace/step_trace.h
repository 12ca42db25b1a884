#pragma once

#include <string>
#include <string_view>

namespace nexadel::steptrace {

// Traces a tool call or a long step in the log: "<label> antes" at the start,
// then "<label> despues resultado=<text>" or "<label> despues error=<text>".
class StepTrace {
 public:
  static StepTrace Begin(std::string label);
  void End(std::string_view result) const;
  void Fail(std::string_view error) const;
  const std::string& stepLabel() const { return label_; }

 private:
  explicit StepTrace(std::string label) : label_(std::move(label)) {}
  std::string label_;
};

}  // namespace nexadel::steptrace
