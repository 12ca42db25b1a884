// The checksum list of a release. Input: the asset name on the first line, the
// list after it. The digest found is the first field of a line of the list whose
// last field names the asset (alone or after folders, trailing slashes aside); with a line for the asset
// added at the end, that line's digest is found unless an earlier line names it.
#include <algorithm>
#include <cstdint>

#include "crypto/crypto.h"
#include "fuzz_support.h"
#include "release/release.h"

using namespace nexadel;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Whether some line has `digest` first and the asset last.
bool ListHas(std::string_view list, std::string_view asset, std::string_view digest) {
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const auto words = Words(list.substr(start, end - start));
    if (words.size() >= 2 && (digest.empty() || words.front() == digest)) {
      std::string_view name = words.back();
      while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
      if (name == asset || (name.ends_with(asset) && name[name.size() - asset.size() - 1] == '/')) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view asset = fields[0], list = fields[1];
  const std::string detail = std::string(asset) + "\n" + std::string(list);

  // Asset names are file names: never a folder in them.
  if (asset.find('/') != std::string_view::npos) return 0;
  auto found = release::ChecksumForAsset(list, asset);
  if (found) FUZZ_CHECK(!asset.empty() && ListHas(list, asset, *found), detail);

  // An asset name with white space cannot be a list's last field.
  if (asset.empty() || std::ranges::any_of(asset, IsSpace)) return 0;
  const std::string digest = crypto::Sha256Hex(list);
  const std::string extended = std::string(list) + "\n" + digest + "  dist/" + std::string(asset) + "\n";
  auto with_line = release::ChecksumForAsset(extended, asset);
  FUZZ_CHECK(with_line.has_value(), extended);
  FUZZ_CHECK(*with_line == digest || ListHas(list, asset, *with_line), extended);
  return 0;
}
