// The self-update's release index ("version.json"). When the body is one JSON
// value, an index read from it holds exactly the text members of that value, and
// anything written after it (a second document, garbage) changes nothing, the
// outcome included.
// Version order is strict: no two versions are each newer than the other.
#include <cstdint>

#include "common/json.h"
#include "fuzz_support.h"
#include "update/update.h"

using namespace nexadel;
using namespace nexadel::update;

namespace {

std::string TextOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool SameIndex(const ReleaseIndex& a, const ReleaseIndex& b) {
  if (a.version != b.version || a.platforms.size() != b.platforms.size()) return false;
  for (const auto& [key, release] : a.platforms) {
    auto other = b.platforms.find(key);
    if (other == b.platforms.end() || other->second.version != release.version || other->second.file != release.file ||
        other->second.sha256 != release.sha256) {
      return false;
    }
  }
  return true;
}

void CheckAgainstDocument(const Json& document, const ReleaseIndex& index, std::string_view body) {
  const std::string detail(body);
  if (!document.is_object()) {
    FUZZ_CHECK(index.version.empty() && index.platforms.empty(), detail);
    return;
  }
  FUZZ_CHECK(index.version == TextOf(document, "version"), detail);
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    FUZZ_CHECK(index.platforms.empty(), detail);
    return;
  }
  FUZZ_CHECK(index.platforms.size() == platforms->size(), detail);
  for (const auto& [key, entry] : platforms->items()) {
    auto release = index.platforms.find(key);
    FUZZ_CHECK(release != index.platforms.end(), detail);
    if (!entry.is_object()) continue;
    FUZZ_CHECK(release->second.version == TextOf(entry, "version") && release->second.file == TextOf(entry, "file") &&
                   release->second.sha256 == TextOf(entry, "sha256"),
               detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto index = DecodeIndex(body);
  if (index) {
    for (const auto& [key, release] : index->platforms) {
      FUZZ_CHECK(!(Newer(release.version, index->version) && Newer(index->version, release.version)),
                 release.version + " / " + index->version);
    }
  }
  auto document = ParseJson(body);
  if (!document) return 0;
  const std::string followed = std::string(body) + "\n{\"version\":\"otra\"} basura";
  auto again = DecodeIndex(followed);
  FUZZ_CHECK(again.has_value() == index.has_value(), followed);
  if (!index) return 0;
  CheckAgainstDocument(*document, *index, body);
  FUZZ_CHECK(SameIndex(*again, *index), followed);
  return 0;
}
