// The automations' cron expressions. Input lines: an expression, two field
// elements, and a moment (nanoseconds since 1970, any 64-bit value).
//  - The elements of a field match as a set: "x,y" matches the same values as "y,x",
//    and exactly those that x or y matches.
//  - Any run of white space, Unicode spaces included, separates fields alike.
//  - Any moment, however far, is read on the local clock without failing.
#include <charconv>
#include <chrono>
#include <cstdint>

#include "automation/cron.h"
#include "fuzz_support.h"

using namespace nexadel;
using namespace nexadel::automation;

namespace {

struct Field {
  int lowest;
  int highest;
};
constexpr Field kFields[] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

void CheckElements(std::string_view x, std::string_view y) {
  const std::string xy = std::string(x) + "," + std::string(y), yx = std::string(y) + "," + std::string(x);
  for (const Field& field : kFields) {
    for (int value = field.lowest - 1; value <= field.highest + 1; ++value) {
      const bool either =
          PartMatches(x, value, field.lowest, field.highest) || PartMatches(y, value, field.lowest, field.highest);
      FUZZ_CHECK(FieldMatches(xy, value, field.lowest, field.highest) == either, xy);
      FUZZ_CHECK(FieldMatches(yx, value, field.lowest, field.highest) == either, yx);
    }
  }
}

std::string WithSpaces(std::string_view expression, std::string_view space) {
  std::string out;
  for (char c : expression) {
    if (c == ' ') {
      out += space;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void CheckSpaces(std::string_view expression) {
  platform::LocalTime local{.year = 2026, .month = 12, .day = 16, .hour = 7, .minute = 30, .weekday = 3};
  for (const platform::LocalTime& moment : {local, platform::LocalTime{.month = 1, .day = 1}}) {
    const bool plain = Matches(expression, moment);
    for (std::string_view space : {"\t", "  \n", "\u3000", "\u00a0 \u2003"}) {
      FUZZ_CHECK(Matches(WithSpaces(expression, space), moment) == plain, std::string(expression));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 4);
  if (fields[1].find(',') == std::string_view::npos && fields[2].find(',') == std::string_view::npos) {
    CheckElements(fields[1], fields[2]);
  }
  CheckSpaces(fields[0]);
  std::int64_t nanoseconds = 0;
  std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), nanoseconds);
  (void)Matches(fields[0], std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanoseconds)));
  return 0;
}
