/*
 * Creates the file exclusively through OpenFile and then reopens it as a stream, because the
 * stream's own open modes here are not exclusive.
 */
#include "platform/file_io.h"

#include <cerrno>

namespace nexadel::platform {

std::ofstream CreateNewFileStream(const std::filesystem::path& path) {
  std::FILE* created = OpenFile(path, "wbx");
  if (created == nullptr) return {};
  std::fclose(created);
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out) errno = EACCES;
  return out;
}

}  // namespace nexadel::platform
