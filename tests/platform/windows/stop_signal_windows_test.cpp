#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/stop_signal.h"

namespace nexadel::platform {
namespace {

using namespace std::chrono_literals;

// Sends a console event to every process of this console: ours alone when the
// test run has no console and gets one of its own.
bool SendConsoleEvent(DWORD event) {
  if (GenerateConsoleCtrlEvent(event, 0)) return true;
  return AllocConsole() && GenerateConsoleCtrlEvent(event, 0);
}

TEST(StopSignalWindowsTest, CtrlCAndCtrlBreakRequestTheStopOfEveryListenerInsteadOfEndingTheProcess) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    auto first = StopSignal::Listen();
    auto second = StopSignal::Listen();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(SendConsoleEvent(event)) << GetLastError();
    EXPECT_TRUE((*first)->WaitFor(10s));
    EXPECT_TRUE((*second)->WaitFor(10s));
  }
}

}  // namespace
}  // namespace nexadel::platform
