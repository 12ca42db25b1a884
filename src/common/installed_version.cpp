/*
 * Reads the file again on every call; a blank file gives the same empty text as a failed read.
 */
#include "common/installed_version.h"

#include "common/files.h"
#include "common/strings.h"

namespace nexadel {

std::string InstalledVersion(const std::filesystem::path& data_directory) {
  auto text = ReadWholeFile(data_directory / "release-version");
  return text ? Trim(*text) : std::string();
}

}  // namespace nexadel
