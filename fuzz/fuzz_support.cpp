/*
 * Splits fuzz inputs, stops the process on a broken property and manages a scratch folder. The
 * folder is created on the first ScratchFolder call, and later calls return the same path.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nexadel::fuzz {

// The fields are views into the input, which must outlive them. With a count of 4, "a\nb" gives
// "a", "b" and two empty fields.
std::vector<std::string_view> SplitFields(std::string_view input, std::size_t count, char separator) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t end = input.find(separator);
    if (end == std::string_view::npos) break;
    fields.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

void PropertyFailed(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

namespace {

std::filesystem::path MakeScratchFolder() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "nexadel-fuzz-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) PropertyFailed("scratch folder", pattern);
  return pattern;
}

struct Scratch {
  std::filesystem::path path = MakeScratchFolder();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

// Errors go to ec instead of being thrown, so a missing folder is left alone.
void EmptyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace nexadel::fuzz
