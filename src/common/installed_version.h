#pragma once

#include <filesystem>
#include <string>

namespace nexadel {

// The content of the folder's "release-version" file without surrounding white
// space, or "" when it cannot be read.
std::string InstalledVersion(const std::filesystem::path& data_directory);

}  // namespace nexadel
