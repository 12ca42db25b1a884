// The JSON reader and writer: whatever the reader accepts, the writer's text reads
// back to an equal value (numbers compare by value: -0.0 is written "-0", which
// reads back as the integer 0), and the text of that value is a fixed point.
#include <cstdint>
#include <utility>
#include <vector>

#include "common/json.h"
#include "fuzz_support.h"

using namespace nexadel;

namespace {

bool SameScalar(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  return a == b;
}

// Structural equality without recursion (nlohmann's == recurses once per level).
bool Equal(const Json& first, const Json& second) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&first, &second}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a->is_structured() || b->is_structured()) {
      if (a->type() != b->type() || a->size() != b->size()) return false;
      if (a->is_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
        continue;
      }
      for (auto it = a->begin(); it != a->end(); ++it) {
        auto other = b->find(it.key());
        if (other == b->end()) return false;
        pending.emplace_back(&*it, &*other);
      }
      continue;
    }
    if (!SameScalar(*a, *b)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  const std::string repaired = ReplaceInvalidUtf8(text);
  FUZZ_CHECK(IsValidUtf8(repaired), repaired);

  auto value = ParseJson(text);
  auto ordered = ParseOrderedJson(text);
  FUZZ_CHECK(value.has_value() == ordered.has_value(), text);
  FUZZ_CHECK(RawMembers(text).has_value() == (value && value->is_object()), text);
  if (!value) return 0;

  // Compared as written texts: the writer does not recurse, nlohmann's == does.
  for (const DumpOptions options : {DumpOptions{}, DumpOptions{.escape_html = false, .indent = 2}}) {
    const std::string written = Dump(*value, options);
    auto reread = ParseJson(written);
    FUZZ_CHECK(reread.has_value(), written);
    FUZZ_CHECK(Equal(*reread, *value), written);
    const std::string rewritten = Dump(*reread, options);
    auto third = ParseJson(rewritten);
    FUZZ_CHECK(third && Dump(*third, options) == rewritten, rewritten);
  }

  const std::string compact = CompactJson(text);
  auto from_compact = ParseJson(compact);
  FUZZ_CHECK(from_compact.has_value(), compact);
  FUZZ_CHECK(Equal(*from_compact, *value), compact);

  const std::string ordered_text = Dump(*ordered);
  auto ordered_again = ParseOrderedJson(ordered_text);
  FUZZ_CHECK(ordered_again.has_value(), ordered_text);
  FUZZ_CHECK(Dump(CopyJson(*value)) == Dump(*value), text);
  return 0;
}
