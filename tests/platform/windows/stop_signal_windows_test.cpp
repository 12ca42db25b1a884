#include <windows.h>

#include <chrono>
#include <future>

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

TEST(StopSignalWindowsTest, CtrlCAndCtrlBreakCallTheWatchInsteadOfEndingTheProcess) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    std::promise<void> heard;
    auto watch = WatchStopSignals([&] { heard.set_value(); });
    ASSERT_TRUE(watch.has_value()) << watch.error().message;
    ASSERT_TRUE(SendConsoleEvent(event)) << GetLastError();
    EXPECT_EQ(heard.get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(StopSignalWindowsTest, ASecondWatchIsRefusedWhileTheFirstLives) {
  auto first = WatchStopSignals([] {});
  ASSERT_TRUE(first.has_value());
  auto second = WatchStopSignals([] {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::kBusy);
  first->reset();
  EXPECT_TRUE(WatchStopSignals([] {}).has_value());
}

}  // namespace
}  // namespace nexadel::platform
