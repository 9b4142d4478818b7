// The placement of a channel's audio on the recording's timeline, on scripted capture times.
#include "audio/timeline.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "util/log.h"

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
      // Within a stream the audio follows on by its samples while its stamps jitter.
      {"jitter within a stream follows on",
       {{0ms, 480, 48000, true, 0, 0, true}, {19ms, 480, 48000}, {12ms, 480, 48000}},
       30ms},
      // One reading late by 12 ms, one on time again, one early: the stream follows on, every
      // sample kept.
      {"single late and early readings",
       {{0ms, 480, 48000, true, 0, 0, true}, {22ms, 480, 48000}, {32ms, 480, 48000}, {18ms, 960, 48000}},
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

// A stream of equal chunks whose capture times come from the server's timing: each chunk's true
// capture time, less the audio the server lost before it, plus the timing's error on that reading.
// Within the stream every sample is kept; silence goes in only for a lasting loss, no more than it.
TEST(ChannelTimeline, WithinAStreamOnlyALastingStepInsertsSilence) {
  struct Sequence {
    const char* name;
    std::uint32_t rate;
    std::uint64_t frames;  // per chunk
    int chunks;
    std::function<double(int)> lost_ms;    // audio lost before chunk i
    std::function<double(int)> error_ms;   // the reading's error at chunk i
    double silence_ms;                      // silence expected in all
    double below_ms;                        // how much less than that may go in
    // The channel's lag behind the clock (lost audio not yet filled) may reach this at any chunk.
    double lag_ms;
  };
  std::mt19937 seeded(50);
  std::vector<double> jitter(3000);
  for (double& j : jitter) j = std::uniform_real_distribution<double>(-8.0, 8.0)(seeded);
  const auto none = [](int) { return 0.0; };
  const std::vector<Sequence> cases = {
      {"steady", 16000, 160, 1000, none, none, 0, 0, 0},
      // Jitter of 8 ms either way, one reading 40 ms late and one 30 ms early.
      {"jittered", 16000, 160, 3000, none,
       [&](int i) { return i == 700 ? 40.0 : i == 1400 ? -30.0 : jitter[static_cast<std::size_t>(i)]; }, 0, 0, 0},
      // Readings 13 ms late for 1 s at a time, on time in between (both servers were seen so on a
      // busy machine).
      {"late for a second at a time", 16000, 160, 3000, none, [](int i) { return (i / 100) % 2 ? 13.0 : 0.0; }, 0,
       0, 0},
      // 50 ms lost at 1 s: silence of 50 ms once the step has lasted.
      {"lasting step", 16000, 160, 1000, [](int i) { return i >= 100 ? 50.0 : 0.0; }, none, 50, 0.1, 51},
      {"lasting step under jitter", 16000, 160, 3000, [](int i) { return i >= 100 ? 50.0 : 0.0; },
       [&](int i) { return jitter[static_cast<std::size_t>(i)]; }, 50, 8.1, 60},
      // A step of 15 ms is within what the timing wanders by: left as it is.
      {"small step", 16000, 160, 1000, [](int i) { return i >= 100 ? 15.0 : 0.0; }, none, 0, 0, 16},
      // The server's graph runs 2% slow on a busy machine: 21.3 ms chunks, lost audio growing all the
      // time; it is filled as it goes, the channel never more than 30 ms behind.
      {"rate falls behind", 48000, 1024, 1500, [](int i) { return i * 1024 / 48.0 * 0.02; }, none,
       1499 * 1024 / 48.0 * 0.02, 30, 30},
      // The timing steps 50 ms early and stays there: nothing is dropped, nothing inserted.
      {"early step", 16000, 160, 1000, [](int i) { return i >= 100 ? -50.0 : 0.0; }, none, 0, 0, 0},
  };
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTimeline timeline(kStart);
    const double chunk_ms = 1000.0 * static_cast<double>(c.frames) / c.rate;
    std::uint64_t silence = 0, dropped = 0;
    double worst_lag = 0;
    for (int i = 0; i < c.chunks; ++i) {
      // The stream's first reading is exact: it places the stream, which is not what this shows.
      const double at_ms = i * chunk_ms + c.lost_ms(i) + (i > 0 ? c.error_ms(i) : 0.0);
      const auto at =
          kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(at_ms));
      const auto placed = timeline.place(at, c.frames, c.rate);
      silence += placed.silence;
      dropped += placed.drop;
      // Where the chunk went, against where it truly belongs.
      const double went_ms =
          std::chrono::duration<double, std::milli>(timeline.filled()).count() - chunk_ms;
      worst_lag = std::max(worst_lag, i * chunk_ms + c.lost_ms(i) - went_ms);
    }
    EXPECT_EQ(dropped, 0u);
    const double silence_ms = 1000.0 * static_cast<double>(silence) / c.rate;
    EXPECT_LE(silence_ms, c.silence_ms + 0.1);
    EXPECT_GE(silence_ms, c.silence_ms - c.below_ms - 0.1);
    EXPECT_LE(worst_lag, c.lag_ms + 0.1);
  }
}

// A stream restarted after the server was gone for 2 s, and one rebuilt at another rate: each goes
// at its capture time again, the silence exactly the time nothing came.
TEST(ChannelTimeline, ARestartedStreamGoesAtItsCaptureTime) {
  ChannelTimeline timeline(kStart);
  timeline.place(kStart, 160, 16000);
  for (int i = 1; i < 100; ++i) EXPECT_EQ(timeline.place(kStart + i * 10ms, 160, 16000).silence, 0u);
  timeline.resync();
  const auto restarted = timeline.place(kStart + 3000ms, 160, 16000);
  EXPECT_EQ(restarted.silence, 2000u * 16);
  EXPECT_EQ(restarted.cause, ChannelTimeline::Cause::kNewStream);
  timeline.resync(ChannelTimeline::Cause::kOutage);
  const auto rebuilt = timeline.place(kStart + 3500ms, 480, 48000);
  EXPECT_EQ(rebuilt.silence, 490u * 48);
  EXPECT_EQ(rebuilt.cause, ChannelTimeline::Cause::kOutage);
  EXPECT_EQ(timeline.filled(), 3510ms);
}

// Each placement that inserts silence or drops audio is one line with the channel, its size and its
// cause; past four a second the rest are counted into the next line that may go.
TEST(PlacementLog, SaysWhatWasInsertedOrDroppedAFewLinesASecond) {
  using Cause = ChannelTimeline::Cause;
  audio::PlacementLog log("meeting mic");
  ChannelTimeline::Placement step;
  step.silence = 480;
  step.cause = Cause::kStep;
  step.at_ms = 1500.0;
  ChannelTimeline::Placement early;
  early.drop = 160;
  early.cause = Cause::kStart;
  ::testing::internal::CaptureStderr();
  log.record(early, 16000, kStart);
  log.record(ChannelTimeline::Placement{}, 16000, kStart);  // nothing moved: no line
  for (int i = 0; i < 6; ++i) log.record(step, 16000, kStart + i * 100ms);
  log.outage(32000, 16000, 4000.0, kStart + 1100ms);
  ASSERT_TRUE(util::flush_stderr(std::chrono::milliseconds(5000)));
  const std::string step_line =
      "[speech] meeting mic: 30.0ms of silence inserted before 1500.0ms of recording time (audio the sound "
      "server lost, a lasting step in its timing)\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[speech] meeting mic: 10.0ms of audio dropped at 0.0ms of recording time (captured before the "
            "recording's start)\n" +
                step_line + step_line + step_line +
                "[speech] meeting mic: 2000.0ms of silence filled an outage, up to 4000.0ms of recording time (3 "
                "more such lines left out before it)\n");
}

}  // namespace
}  // namespace voxmere::testing
