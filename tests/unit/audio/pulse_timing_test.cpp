// Capture times of a record stream's fragments from its timing, on scripted readings: a fresh timing
// gives the time, an old one only counts on from the last fresh time by the bytes read since.
#include "audio/pulse_timing.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace voxmere::testing {
namespace {

using audio::pulse::CaptureStamps;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kT0 = Clock::time_point(500s);
constexpr double kBytesPerSecond = 16000.0 * 4;  // 16 kHz mono float

struct Read {
  const char* name;
  std::chrono::milliseconds now;      // after kT0
  std::chrono::milliseconds latency;  // as the stream reports it
  std::chrono::milliseconds age;      // of its timing
  std::int64_t read_index;
  std::chrono::milliseconds expected;  // capture time after kT0
};

TEST(CaptureStamps, OnlyAFreshTimingPlacesTheReadPosition) {
  // One stream's reads in order: the first two on fresh timings; then the timing ages while the
  // server falls behind real time, so its reported latency grows though the audio comes on as
  // before; then a fresh update shows where the server really is (8 ms further behind).
  const std::vector<Read> reads{
      {"first, fresh", 20ms, 20ms, 10ms, 0, 0ms},
      {"fresh again", 40ms, 20ms, 5ms, 1280, 20ms},
      {"old timing: counted on, not its latency", 80ms, 45ms, 60ms, 2560, 40ms},
      {"older still", 130ms, 90ms, 110ms, 3840, 60ms},
      {"fresh: the server's own place", 150ms, 82ms, 2ms, 5120, 68ms},
      {"old again: counted on from there", 200ms, 120ms, 52ms, 6400, 88ms},
      {"a negative latency, fresh", 230ms, -5ms, 1ms, 7680, 235ms},
  };
  CaptureStamps stamps;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const auto got = stamps.stamp(CaptureStamps::Reading{kT0 + r.now, r.latency, r.age, r.read_index, kBytesPerSecond});
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(got - kT0).count(),
              std::chrono::duration_cast<std::chrono::microseconds>(r.expected).count());
  }
}

TEST(CaptureStamps, AnOldTimingIsTakenWhenNothingElseIsKnown) {
  // The stream's first read, or one without a byte rate: its latency is all there is.
  CaptureStamps first;
  EXPECT_EQ(first.stamp(CaptureStamps::Reading{kT0 + 100ms, 30ms, 400ms, 6400, kBytesPerSecond}), kT0 + 70ms);
  CaptureStamps no_rate;
  no_rate.stamp(CaptureStamps::Reading{kT0, 10ms, 1ms, 0, 0.0});
  EXPECT_EQ(no_rate.stamp(CaptureStamps::Reading{kT0 + 100ms, 30ms, 400ms, 6400, 0.0}), kT0 + 70ms);
}

TEST(CaptureStamps, AStreamsFirstAudioWaitsForATimingTakenOnceTheServerWroteSome) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool written;
    std::chrono::milliseconds waited;
    bool wait;
  };
  const std::vector<Case> cases{
      {"fresh, after audio was written", 5ms, true, 0ms, false},
      {"fresh, but from before any audio", 5ms, false, 0ms, true},
      {"written, but old", 45ms, true, 20ms, true},
      {"from before any audio, waited out", 5ms, false, CaptureStamps::kFirstTimingWait, false},
      {"old, waited out", 400ms, true, CaptureStamps::kFirstTimingWait, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStamps stamps;
    EXPECT_EQ(stamps.should_wait(CaptureStamps::Reading{kT0, 20ms, c.age, 0, kBytesPerSecond, c.written}, c.waited),
              c.wait);
  }
  // Once the stream has its first capture time, its audio never waits again, whatever the timing.
  CaptureStamps placed;
  placed.stamp(CaptureStamps::Reading{kT0, 20ms, 5ms, 0, kBytesPerSecond, true});
  EXPECT_FALSE(placed.should_wait(CaptureStamps::Reading{kT0 + 20ms, 20ms, 400ms, 1280, kBytesPerSecond, false}, 0ms));
}

}  // namespace
}  // namespace voxmere::testing
