#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::platform {

// A folder opened as a root that relative paths cannot leave: a path that would lead
// out of it through ".." or through a link is refused. Closed when destroyed.
class ConfinedRoot {
 public:
  virtual ~ConfinedRoot() = default;

  // Creates the missing parent folders of `relative_path` ("/"-separated) with mode
  // 0755 and a new file with mode 0644 holding `bytes`. Never replaces anything:
  // fails when something already exists at the path. A half-written file is removed.
  virtual Result<void> WriteNewFile(std::string_view relative_path, std::string_view bytes) = 0;
};

Result<std::unique_ptr<ConfinedRoot>> OpenConfinedRoot(const std::filesystem::path& folder);

}  // namespace nexadel::platform
