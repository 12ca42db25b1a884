#include <string>

#include "platform/files.h"

namespace nexadel::platform {

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  // glibc: "x" is O_EXCL, "e" is O_CLOEXEC.
  const std::string flags = std::string(mode) + "e";
  return std::fopen(path.c_str(), flags.c_str());
}

}  // namespace nexadel::platform
