#pragma once

#include <functional>
#include <string_view>

namespace nexadel {

// The program's one log: each message is one line on standard error, with no
// prefix of any kind. Safe to call from several threads.
void LogLine(std::string_view message);

// Tests may capture the log; pass an empty function to restore standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace nexadel
