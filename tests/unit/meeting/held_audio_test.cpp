// The held audio of a channel whose spool has no room: kept in order, written first when room comes
// back, never a sample twice after a short write, and bounded. Driven by a scripted writer that takes
// as many samples per call as its script says and then fails with the script's errno.
#include <cerrno>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/spool/held_audio.h"
#include "util/fd_io.h"

namespace {

using voxmere::TranscriptionError;
using voxmere::util::os_error_may_pass;
using voxmere::meeting::spool::HeldAudio;
using voxmere::meeting::spool::SampleWriter;
using voxmere::meeting::spool::WriteOutcome;

constexpr std::size_t kAll = static_cast<std::size_t>(-1);

// One call of the disk: how many samples it takes, and the errno when it takes fewer than given.
struct Turn {
  std::size_t takes = kAll;
  int error = ENOSPC;
};

// A disk following a script (calls past its end take everything), keeping what it took.
class ScriptedDisk {
 public:
  explicit ScriptedDisk(std::deque<Turn> script = {}) : script_(std::move(script)) {}

  SampleWriter writer() {
    return [this](std::span<const float> samples) {
      ++calls_;
      Turn turn = script_.empty() ? Turn{} : script_.front();
      if (!script_.empty()) script_.pop_front();
      WriteOutcome outcome;
      outcome.written = std::min(turn.takes, samples.size());
      stored_.insert(stored_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(outcome.written));
      if (outcome.written < samples.size()) {
        outcome.os_error = turn.error;
        outcome.error = TranscriptionError::audio("Spool write failed: errno " + std::to_string(turn.error));
      }
      return outcome;
    };
  }
  void then(Turn turn) { script_.push_back(turn); }
  const std::vector<float>& stored() const { return stored_; }
  int calls() const { return calls_; }

 private:
  std::deque<Turn> script_;
  std::vector<float> stored_;
  int calls_ = 0;
};

// `count` samples numbered on from `first`, so any sample lost, repeated or moved shows.
std::vector<float> numbered(float first, std::size_t count) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(HeldAudio, OnlyAShortageThatOthersFreeMayPass) {
  for (int error : {ENOSPC, EDQUOT, ENOMEM, ENOBUFS, EMFILE, ENFILE}) EXPECT_TRUE(os_error_may_pass(error)) << error;
  for (int error : {0, EIO, EROFS, EBADF, EFBIG, ELOOP, EACCES, EISDIR}) EXPECT_FALSE(os_error_may_pass(error)) << error;
}

// Batches written through stretches without room, with short writes of the held audio and of new
// batches among them: the disk ends with every sample once, in order.
TEST(HeldAudio, WhatTheDiskRefusedGoesFirstInOrderAndOnce) {
  struct Case {
    const char* name;
    std::deque<Turn> script;  // one turn per call of the writer
  };
  const Case cases[] = {
      {"refused whole, then room", {{0}, {0}, {0}}},
      {"a short write of a new batch", {{7}}},
      {"short writes of the held audio", {{0}, {3}, {0}, {5}, {1}}},
      {"the held audio written, the new batch refused", {{0}, {kAll}, {2}}},
      {"room and no room by turns", {{0}, {kAll}, {0}, {9}, {kAll}, {4}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDisk disk(c.script);
    HeldAudio held(1000);
    std::vector<float> sent;
    for (int batch = 0; batch < 8; ++batch) {
      const auto samples = numbered(static_cast<float>(sent.size()), 10);
      sent.insert(sent.end(), samples.begin(), samples.end());
      ASSERT_TRUE(held.write(samples, disk.writer()));
      EXPECT_EQ(disk.stored().size() + held.held(), sent.size());
      EXPECT_EQ(held.cause().has_value(), held.held() > 0);
    }
    // Room from here on: one more write brings out what is held.
    ASSERT_TRUE(held.write({}, disk.writer()));
    EXPECT_EQ(held.held(), 0u);
    EXPECT_FALSE(held.cause().has_value());
    EXPECT_EQ(disk.stored(), sent);
  }
}

TEST(HeldAudio, TheCauseIsTheFailureThatStartedTheWait) {
  ScriptedDisk disk({{0, EDQUOT}, {0, ENOSPC}});
  HeldAudio held(100);
  ASSERT_TRUE(held.write(numbered(0, 10), disk.writer()));
  ASSERT_TRUE(held.write(numbered(10, 10), disk.writer()));
  ASSERT_TRUE(held.cause().has_value());
  EXPECT_EQ(held.cause()->message, "Spool write failed: errno " + std::to_string(EDQUOT));
  EXPECT_EQ(held.held(), 20u);
}

// Up to the bound the audio is held; the batch that would pass it fails with the disk's error, and
// what was held before stays held (in order) for a last try.
TEST(HeldAudio, TheBoundEndsTheWait) {
  ScriptedDisk disk({{0}, {0}, {0}});
  HeldAudio held(25);
  ASSERT_TRUE(held.write(numbered(0, 10), disk.writer()));
  ASSERT_TRUE(held.write(numbered(10, 15), disk.writer()));  // exactly the bound
  EXPECT_EQ(held.held(), 25u);
  auto over = held.write(numbered(25, 1), disk.writer());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Spool write failed: errno " + std::to_string(ENOSPC));
  EXPECT_EQ(held.held(), 25u);
  ASSERT_TRUE(held.write({}, disk.writer()));
  EXPECT_EQ(disk.stored(), numbered(0, 25));
}

// A failure that does not pass ends the wait at once, also in the middle of the held audio: nothing
// more is held, and what reached the disk is not given again.
TEST(HeldAudio, AFailureThatDoesNotPassIsReturnedAtOnce) {
  {
    ScriptedDisk disk({{4, EIO}});
    HeldAudio held(1000);
    auto failed = held.write(numbered(0, 10), disk.writer());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Spool write failed: errno " + std::to_string(EIO));
    EXPECT_EQ(held.held(), 0u);
    EXPECT_EQ(disk.stored(), numbered(0, 4));
  }
  {
    ScriptedDisk disk({{0}, {3, EIO}});
    HeldAudio held(1000);
    ASSERT_TRUE(held.write(numbered(0, 10), disk.writer()));
    ASSERT_FALSE(held.write(numbered(10, 10), disk.writer()));
    EXPECT_EQ(disk.stored(), numbered(0, 3));
    EXPECT_EQ(held.held(), 7u);  // the new batch went with the failure
    EXPECT_EQ(disk.calls(), 2);  // not offered to the disk after the held audio failed
  }
}

// A writer that put every sample down but still reports a failure that may pass (a header it could
// not patch) leaves nothing to hold and no wait; one that does not pass is returned.
TEST(HeldAudio, AFailureWithEverySampleWritten) {
  auto writer = [](int error) {
    return SampleWriter([error](std::span<const float> samples) {
      return WriteOutcome{samples.size(), TranscriptionError::audio("late header"), error};
    });
  };
  HeldAudio held(100);
  EXPECT_TRUE(held.write(numbered(0, 10), writer(ENOSPC)));
  EXPECT_EQ(held.held(), 0u);
  EXPECT_FALSE(held.cause().has_value());
  EXPECT_FALSE(held.write(numbered(0, 10), writer(EIO)));
}

TEST(HeldAudio, ClearForgetsTheHeldAudio) {
  ScriptedDisk disk(std::deque<Turn>{Turn{0}});
  HeldAudio held(100);
  ASSERT_TRUE(held.write(numbered(0, 10), disk.writer()));
  held.clear();
  EXPECT_EQ(held.held(), 0u);
  EXPECT_FALSE(held.cause().has_value());
  ASSERT_TRUE(held.write(numbered(10, 5), disk.writer()));
  EXPECT_EQ(disk.stored(), numbered(10, 5));
}

}  // namespace
