#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nexadel {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the fraction of a second up to nine digits, trailing zeros
// dropped (none at all for a whole second), and "Z": 2026-03-05T14:07:09.5Z.
std::string FormatRfc3339Nano(WallTime time);

// Reads an RFC 3339 date and time ("Z" or a "+hh:mm" / "-hh:mm" offset, optional
// fraction); nothing when the text is not one.
std::optional<WallTime> ParseRfc3339(std::string_view text);

// The time in the computer's local time zone as "2026-03-05 14:07".
std::string FormatLocalMinutes(WallTime time);

// Seconds since 1970 in UTC.
std::int64_t UnixSeconds(WallTime time);

// A duration in whole seconds written with hours, minutes and seconds, leading zero
// units dropped and lower ones kept: 1h0m0s, 59m12s, 42s, 0s; negative with "-".
std::string FormatSecondsDuration(std::int64_t seconds);

}  // namespace nexadel
