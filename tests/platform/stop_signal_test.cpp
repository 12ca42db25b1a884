/*
 * Checks StopSignal without real signals: a wait ends through RequestStop called from another
 * thread, and a stop requested on one listener leaves the other untouched.
 */
#include "platform/stop_signal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace nexadel::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, WaitEndsWhenTheProgramRequestsTheStopAndNotBefore) {
  auto signal = StopSignal::Listen();
  ASSERT_TRUE(signal.has_value()) << signal.error();
  StopSignal& stop = **signal;
  EXPECT_FALSE(stop.WaitFor(20ms));
  EXPECT_FALSE(stop.Token().stop_requested());

  std::thread requester([&] {
    std::this_thread::sleep_for(20ms);
    stop.RequestStop();
  });
  stop.Wait();
  requester.join();
  EXPECT_TRUE(stop.Token().stop_requested());
  // With the stop already requested, even a zero limit reports true; the 20 ms wait above had to
  // run out and report false.
  EXPECT_TRUE(stop.WaitFor(0ms));
}

TEST(StopSignalTest, EachListenerHasItsOwnStop) {
  auto first = StopSignal::Listen();
  auto second = StopSignal::Listen();
  ASSERT_TRUE(first && second);
  (*first)->RequestStop();
  EXPECT_TRUE((*first)->StopRequested());
  EXPECT_FALSE((*second)->StopRequested());
}

}  // namespace
}  // namespace nexadel::platform
