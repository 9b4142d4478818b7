// Switching microphone-use detection off while its poll thread is stuck in a scan: the request that
// does it waits a bounded time, not for the scan, and the stuck thread sends nothing when it comes back.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "mic_detection/mic_detection.h"

namespace voxmere::mic_detection {
namespace {

using namespace std::chrono_literals;

// A scan that reports another recorder, but only once the test lets it return.
struct StuckScan {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  bool returned = false;

  ScanFn fn() {
    return [this](long) {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      returned = true;
      changed.notify_all();
      return true;
    };
  }
};

TEST(DetectionStop, SwitchingOffReturnsWithinItsBoundWhileAScanIsStuck) {
  auto stuck = std::make_shared<StuckScan>();
  auto channel = util::make_channel<std::string>();
  auto& events = channel.first;
  auto& received = channel.second;
  {
    DetectionState detection(stuck->fn());
    detection.set_enabled(true, events);
    {
      std::unique_lock lock(stuck->mutex);
      ASSERT_TRUE(stuck->changed.wait_for(lock, 60s, [&] { return stuck->entered == 1; }));
    }
    auto off = std::async(std::launch::async, [&] { detection.set_enabled(false, events); });
    ASSERT_EQ(off.wait_for(60s), std::future_status::ready) << "switching off waited for the scan";
    EXPECT_FALSE(detection.enabled());
    {
      std::lock_guard lock(stuck->mutex);
      EXPECT_FALSE(stuck->returned);  // still stuck: the switch did not wait it out
      stuck->released = true;
    }
    stuck->changed.notify_all();
  }
  // The detached thread ends on its own; its stop flag keeps the late "yes" from becoming a signal.
  // Once it is gone with its copy of the sender, the channel closes with nothing in it.
  { auto gone = std::move(events); }
  EXPECT_EQ(received.recv(), std::nullopt);
  std::lock_guard lock(stuck->mutex);
  EXPECT_TRUE(stuck->returned);
}

}  // namespace
}  // namespace voxmere::mic_detection
