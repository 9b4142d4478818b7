// The placement of a channel's audio on the recording's timeline, on scripted capture times.
#include "audio/timeline.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace voxmere::testing {
namespace {

using audio::ChannelTimeline;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point kStart = Clock::time_point(1000s);

// One chunk given to the timeline: captured `at` after the recording's start (none: silence of the
// service's own, which follows on), with `frames` at `rate`, maybe the first of a stream.
struct Step {
  std::optional<std::chrono::microseconds> at;
  std::uint64_t frames;
  std::uint32_t rate;
  bool stream_start = false;
  // What the timeline says.
  std::uint64_t silence = 0;
  std::uint64_t drop = 0;
  bool by_time = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Recording time covered at the end.
  std::chrono::microseconds filled;
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  ChannelTimeline timeline(kStart);
  int i = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE(i++);
    if (step.stream_start) timeline.resync();
    if (!step.at) {
      timeline.follow(step.frames, step.rate);
      continue;
    }
    const auto placed = timeline.place(kStart + *step.at, step.frames, step.rate);
    EXPECT_EQ(placed.silence, step.silence);
    EXPECT_EQ(placed.drop, step.drop);
    EXPECT_EQ(placed.placed_by_time, step.by_time);
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(timeline.filled()), c.filled);
}

TEST(ChannelTimeline, PlacesEachStreamsFirstAudioAtItsCaptureTime) {
  const std::vector<Case> cases = {
      // The first sample 250 ms after the start: 250 ms of silence first.
      {"late start", {{250ms, 480, 48000, true, 12000, 0, true}, {260ms, 480, 48000}}, 270ms},
      // Captured 15 ms before the start: those 720 frames are dropped, the rest begins at 0.
      {"early start", {{-15ms, 960, 48000, true, 0, 720, true}, {5ms, 480, 48000}}, 15ms},
      // A whole chunk before the start is dropped, and the next one is placed by its time too.
      {"chunk wholly before the start",
       {{-30ms, 480, 48000, true, 0, 480, true}, {-20ms, 1440, 48000, false, 0, 960, true}, {10ms, 480, 48000}},
       20ms},
      // Within a stream the audio follows on by its samples while its stamps jitter by up to 10 ms.
      {"jitter within a stream follows on",
       {{0ms, 480, 48000, true, 0, 0, true}, {19ms, 480, 48000}, {12ms, 480, 48000}},
       30ms},
      // A stream whose samples fall behind its capture times (audio the server lost) is put back on
      // the clock with silence; one ahead of them has the overlap dropped.
      {"a stream drifting off the clock",
       {{0ms, 480, 48000, true, 0, 0, true},
        {22ms, 480, 48000, false, 576, 0, true},
        {32ms, 480, 48000},
        {30ms, 960, 48000, false, 0, 576, true}},
       50ms},
      // An outage of 3 s: the channel was padded to 2.7 s by the clock; the new stream's first sample
      // was captured at 3.01 s, so silence fills up to it.
      {"outage",
       {{0ms, 16000, 16000, true, 0, 0, true},
        {std::nullopt, 27200, 16000},
        {3010ms, 160, 16000, true, 4960, 0, true},
        {3020ms, 160, 16000}},
       3030ms},
      // Padding ran past the new stream's capture time: what it holds of the padded time is dropped.
      {"outage padded too far",
       {{0ms, 16000, 16000, true, 0, 0, true}, {std::nullopt, 32000, 16000}, {2990ms, 320, 16000, true, 0, 160, true}},
       3010ms},
      // A stream rebuilt at 44.1 kHz after one at 48 kHz: the gap is silence at the new rate, and
      // the timeline's time carries on across the change.
      {"rebuilt at another rate",
       {{0ms, 48000, 48000, true, 0, 0, true},
        {1100ms, 441, 44100, true, 4410, 0, true},
        {1110ms, 441, 44100},
        {1120ms, 441, 44100}},
       1130ms},
  };
  for (const Case& c : cases) run(c);
}

TEST(ChannelTimeline, WithoutAnOriginTheFirstSampleIsRecordingTimeZero) {
  ChannelTimeline timeline;
  EXPECT_FALSE(timeline.origin());
  EXPECT_EQ(timeline.pad_to(kStart + 1s, 16000), 0u);  // no time to pad against yet
  const auto placed = timeline.place(kStart, 160, 16000);
  EXPECT_EQ(placed.silence, 0u);
  EXPECT_EQ(placed.drop, 0u);
  ASSERT_TRUE(timeline.origin());
  EXPECT_EQ(*timeline.origin(), kStart);
  // Padding brings the channel to a moment in whole frames, and never moves it back.
  EXPECT_EQ(timeline.pad_to(kStart + 110ms, 16000), 1600u);
  EXPECT_EQ(timeline.pad_to(kStart + 50ms, 16000), 0u);
  EXPECT_EQ(timeline.filled(), 110ms);
}

TEST(ChannelTimeline, RoundingPerChunkNeverAddsUp) {
  // 441 frames at 44.1 kHz are 10 ms exactly; 1000 of them at odd sizes end at the sum, to the frame.
  ChannelTimeline timeline(kStart);
  timeline.place(kStart, 1, 44100);
  std::uint64_t frames = 1;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t n = 437 + static_cast<std::uint64_t>(i % 9);
    timeline.follow(n, 44100);
    frames += n;
  }
  const auto expected = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / 44100.0));
  EXPECT_LE(std::chrono::abs(timeline.filled() - expected), 1us);
}

}  // namespace
}  // namespace voxmere::testing
