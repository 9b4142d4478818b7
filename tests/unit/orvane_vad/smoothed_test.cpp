#include "orvane/vad/smoothed.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using orvane::vad::SmoothedVad;
using namespace orvane_vad_test;

constexpr Step S = Step::Speech;
constexpr Step Q = Step::Silence;

// Frame i is filled with the value i + 1, so prefill contents show which frames they were.
std::vector<float> numbered(std::size_t i) { return std::vector<float>(480, static_cast<float>(i + 1)); }

struct Smoothed {
  explicit Smoothed(std::vector<Step> script, std::size_t prefill = 15)
      : vad(std::make_unique<ScriptedVad>(std::move(script), &log), 2, 15, prefill) {}
  // Feeds frames first..first+n-1 and returns the answers.
  std::vector<bool> feed(std::size_t first, std::size_t n) {
    std::vector<bool> out;
    for (std::size_t i = first; i < first + n; ++i) {
      auto r = vad.is_speech(numbered(i));
      EXPECT_TRUE(r.has_value());
      out.push_back(r.value_or(false));
    }
    return out;
  }
  ScriptedVad::Log log;
  SmoothedVad vad;
};

std::vector<float> frames_concat(std::size_t first, std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = first; i < first + n; ++i) {
    auto f = numbered(i);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(SmoothedVad, SingleSpeechFrameNeverStartsSpeech) {
  Smoothed s({Q, S, Q, S, Q});
  EXPECT_EQ(s.feed(0, 5), (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(s.vad.onset_count(), 0u);
  EXPECT_TRUE(s.vad.drain_prefill().empty());
}

TEST(SmoothedVad, OnsetAfterTwoFramesWithPrefillOfTheFifteenBefore) {
  Smoothed s(steps({{Q, 20}, {S, 2}}));
  EXPECT_EQ(s.feed(0, 20), std::vector<bool>(20, false));
  EXPECT_EQ(s.feed(20, 2), (std::vector<bool>{false, true}));
  // Frames 6..20: the 15 before the confirming frame 21, the first speech frame included.
  const auto prefill = s.vad.drain_prefill();
  EXPECT_EQ(prefill.size(), 7200u);
  EXPECT_EQ(prefill, frames_concat(6, 15));
  EXPECT_TRUE(s.vad.drain_prefill().empty());
}

TEST(SmoothedVad, EarlyOnsetPrefillsOnlyWhatWasSeen) {
  Smoothed s(steps({{Q, 3}, {S, 2}}));
  EXPECT_EQ(s.feed(0, 5), (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(s.vad.drain_prefill(), frames_concat(0, 4));
}

TEST(SmoothedVad, HangoverHoldsFifteenSilentFramesAndRestartsOnSpeech) {
  Smoothed s(steps({{S, 2}, {Q, 10}, {S, 1}, {Q, 16}}));
  EXPECT_EQ(s.feed(0, 2), (std::vector<bool>{false, true}));
  EXPECT_EQ(s.feed(2, 10), std::vector<bool>(10, true));
  EXPECT_EQ(s.feed(12, 1), std::vector<bool>{true});
  EXPECT_EQ(s.vad.hangover_remaining(), 15u);  // the speech frame restarted the count
  auto tail = s.feed(13, 16);
  EXPECT_EQ(std::vector<bool>(tail.begin(), tail.begin() + 15), std::vector<bool>(15, true));
  EXPECT_FALSE(tail[15]);
  EXPECT_FALSE(s.vad.in_speech());
}

TEST(SmoothedVad, DrainWithoutOnsetAndWithPrefillOff) {
  Smoothed none(steps({{Q, 5}}));
  none.feed(0, 5);
  EXPECT_TRUE(none.vad.drain_prefill().empty());

  Smoothed off(steps({{Q, 5}, {S, 2}, {S, 2}}), 0);
  EXPECT_EQ(off.feed(0, 7), (std::vector<bool>{false, false, false, false, false, false, true}));
  EXPECT_TRUE(off.vad.drain_prefill().empty());
  // The pending flag was cleared: a later drain in the same region returns nothing as well.
  off.feed(7, 2);
  EXPECT_TRUE(off.vad.drain_prefill().empty());
}

TEST(SmoothedVad, ResetRebuildsTheOnsetAndResetsTheInnerDetector) {
  Smoothed s(steps({{S, 2}, {S, 1}, {S, 2}}));
  EXPECT_EQ(s.feed(0, 2), (std::vector<bool>{false, true}));
  s.vad.reset();
  EXPECT_EQ(s.log.resets, 1);
  EXPECT_TRUE(s.vad.drain_prefill().empty());
  EXPECT_EQ(s.feed(2, 1), std::vector<bool>{false});  // onset must be rebuilt
  EXPECT_EQ(s.feed(3, 1), std::vector<bool>{true});
  EXPECT_EQ(s.vad.drain_prefill(), frames_concat(2, 1));  // nothing from before the reset
}

TEST(SmoothedVad, InnerErrorPassesThroughButTheFrameIsQueued) {
  Smoothed s({Q, S, Step::Fail, S});
  s.feed(0, 2);
  auto failed = s.vad.is_speech(numbered(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "inference error: scripted failure");
  EXPECT_EQ(s.vad.onset_count(), 1u);  // state as before the failed frame
  EXPECT_EQ(s.feed(3, 1), std::vector<bool>{true});
  EXPECT_EQ(s.vad.drain_prefill(), frames_concat(0, 3));  // the failed frame is in the prefill
  EXPECT_EQ(s.vad.frame_size(), 480u);
}

}  // namespace
