// The notification server's activator thread: a stop right after the start
// ends it, however early in its loop the thread still is.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "kestrova/platform/desktop_notifications.hpp"

namespace kestrova::platform {
namespace {

TEST(NotificationServerTest, AStopRightAfterTheStartEndsTheActivatorThread) {
  // The quit of an early stop used to reach the loop before it ran and was
  // lost, leaving the stop waiting for the thread for ever. The rounds run
  // on a thread of their own so that a lost quit fails the test instead of
  // hanging it; the outcome is shared with that thread, which outlives the
  // test if it hangs.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto finished = outcome->get_future();
  std::thread([outcome] {
    for (int round = 0; round < 300; ++round) {
      auto server = NotificationServer::start("Kestrova", [](const std::string&) {});
      if (!server) {
        outcome->set_value(server.error());
        return;
      }
      (*server)->stop();
    }
    outcome->set_value("");
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a stop never saw its activator thread end";
  EXPECT_EQ(finished.get(), "");
}

}  // namespace
}  // namespace kestrova::platform
