// A recording's fence: a write the disk holds does not hold the other channel's writes, and raising
// the fence waits for every write under way and lets none through after.

#include "meeting/folder/fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace voxmere::meeting {
namespace {

using namespace std::chrono_literals;

TEST(RecordingFence, AHeldWriteHoldsNoOtherWriteAndTheRaiseWaitsForIt) {
  RecordingFence fence;
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::thread held([&] {
    EXPECT_TRUE(fence.pass([&] {
      inside.set_value();
      released.wait();  // a write the disk holds
    }));
  });
  inside.get_future().wait();

  // The other channel writes meanwhile.
  bool other_ran = false;
  EXPECT_TRUE(fence.pass([&] { other_ran = true; }));
  EXPECT_TRUE(other_ran);

  std::atomic<bool> write_ended{false};
  auto raise = std::async(std::launch::async, [&] {
    const bool quiet = fence.raise();
    // Quiet only once the held write has ended; before that only its time-out returns, saying so.
    return std::pair{quiet, write_ended.load()};
  });
  // Once raised, nothing passes, even while the held write still runs.
  while (!fence.raised()) std::this_thread::yield();
  bool late_ran = false;
  EXPECT_FALSE(fence.pass([&] { late_ran = true; }));
  EXPECT_FALSE(late_ran);

  write_ended.store(true);
  release.set_value();
  held.join();
  const auto [quiet, after_the_write] = raise.get();
  EXPECT_EQ(quiet, after_the_write);
}

}  // namespace
}  // namespace voxmere::meeting
