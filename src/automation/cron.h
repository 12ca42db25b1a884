#pragma once

#include <chrono>
#include <string_view>

#include "platform/local_time.h"

namespace nexadel::automation {

// Whether the five-field expression (minute, hour, day of month, month, day of
// week) matches the minute of `time` on the computer's local clock. An
// expression without exactly five fields matches nothing.
bool Matches(std::string_view expression, std::chrono::system_clock::time_point time);
bool Matches(std::string_view expression, const platform::LocalTime& local);

// One field: any of its ","-separated elements matches `value`.
bool FieldMatches(std::string_view field, int value, int lowest, int highest);

// One element: "*", a number, a range "a-b", each optionally followed by "/step";
// steps count from the field's lowest value. Anything malformed matches nothing;
// an empty element matches the lowest value.
bool PartMatches(std::string_view part, int value, int lowest, int highest);

}  // namespace nexadel::automation
