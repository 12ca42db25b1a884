/*
 * Sends real SIGINT and SIGTERM to the test process itself and checks that live StopSignal
 * listeners turn them into stop requests. DefaultHandling asks the system which action is
 * installed, so the tests can tell when the signals are taken over and when they are given back.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/stop_signal.h"

namespace nexadel::platform {
namespace {

using namespace std::chrono_literals;

bool DefaultHandling(int signal_number) {
  struct sigaction current {};
  ::sigaction(signal_number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(StopSignalPosixTest, InterruptAndTerminationRequestTheStopOfEveryListenerInsteadOfEndingTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ASSERT_TRUE(DefaultHandling(signal_number));
    {
      auto first = StopSignal::Listen();
      auto second = StopSignal::Listen();
      ASSERT_TRUE(first && second);
      ASSERT_EQ(::kill(::getpid(), signal_number), 0);
      EXPECT_TRUE((*first)->WaitFor(10s));
      EXPECT_TRUE((*second)->WaitFor(10s));
      // A second signal while stopping changes nothing.
      ASSERT_EQ(::kill(::getpid(), signal_number), 0);
      EXPECT_TRUE((*first)->StopRequested());
    }
    // Both listeners died with the inner block, so the default action must be back; the next
    // signal's opening check starts from that state.
    EXPECT_TRUE(DefaultHandling(signal_number));
  }
}

TEST(StopSignalPosixTest, TheHandlersStayWhileAnyListenerLives) {
  auto first = StopSignal::Listen();
  ASSERT_TRUE(first);
  {
    auto second = StopSignal::Listen();
    ASSERT_TRUE(second);
  }
  EXPECT_FALSE(DefaultHandling(SIGTERM));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE((*first)->WaitFor(10s));
}

}  // namespace
}  // namespace nexadel::platform
