// Live-preview runs: the cancellable control, the bounded network stages on the generated
// Parakeet-shaped model, and resumable decoding of owned frame intervals with a scripted step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>

#include "orvane/onnx/parakeet.h"
#include "orvane/onnx/parakeet/buffered_preview.h"
#include "orvane/onnx/parakeet/buffered_state.h"
#include "orvane/onnx/parakeet/controlled_run.h"
#include "support/parakeet_script.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using orvane::onnx::parakeet::ParakeetModel;
using orvane::onnx::parakeet::buffered_preview::EncodedWindow;
using orvane::onnx::parakeet::buffered_preview::FusedStep;
using orvane::onnx::parakeet::buffered_preview::PredictorState;
using orvane::onnx::parakeet::buffered_state::BufferedState;
using orvane::onnx::parakeet::buffered_state::decode_owned_interval;
using orvane::onnx::parakeet::buffered_state::maximum;
using orvane::onnx::parakeet::buffered_state::OwnedWindow;
using orvane::onnx::parakeet::controlled_run::PreviewControl;
using orvane::onnx::parakeet::controlled_run::PreviewStage;
using parakeet_script::Script;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

fs::path fixture_dir() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet"; }
fs::path parts_dir() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet-parts"; }

// maximum returns the index of the largest value. Ties keep the first index, a NaN is never chosen
// over a number, and an empty input gives 0.
TEST(PreviewMaximum, TiesKeepTheLowestIndexAndNaNNeverWins) {
  struct Case {
    std::vector<float> values;
    std::size_t expected;
  };
  // Traced: {1,3,3} gives 1, the first of the tied 3s. {NaN,1} gives 1. {-INF,NaN} gives 0, since
  // -INF still counts as a number. {2,NaN,2} gives 0. With all NaN the result stays at index 0.
  const Case cases[] = {
      {{}, 0},           {{1, 3, 3}, 1},      {{NaN, 1}, 1},        {{-INF, NaN}, 0},
      {{NaN, NaN}, 0},   {{2, NaN, 2}, 0},    {{-INF, -INF, -1}, 2}, {{INF, INF}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(maximum(c.values), c.expected) << testing::PrintToString(c.values);
}

// A step function that plays a script: each step gets (token, duration) and records what it was fed.
constexpr std::int32_t BLANK = 3;  // tokens 0..2, then the blank, then 5 durations

// What one step was fed: the previous token, and the first value of predictor state_1 (-1 when
// that state is empty).
struct Played {
  std::int32_t last_token;
  float predictor_marker;
};

// Each call to the step function pops one scripted entry. The logits it builds make that entry's
// token and duration the maxima.
class ScriptedSteps {
 public:
  // duration indexes the 5 duration logits after the token logits.
  ScriptedSteps& then(std::int32_t token, std::size_t duration, bool tie_with_blank = false) {
    script_.push_back({token, duration, tie_with_blank});
    return *this;
  }
  // The lambda captures `this`, so this ScriptedSteps must outlive every use of the returned
  // function.
  orvane::onnx::parakeet::buffered_state::StepFunction function() {
    return [this](std::int32_t last_token, const PredictorState& predictor, std::span<const float> frame)
               -> orvane::error::Result<FusedStep> {
      // The feed is recorded before the script is consulted, so a step that fails or is cancelled
      // is still counted in played and frames.
      played.push_back({last_token, predictor.state_1.data.empty() ? -1.0f : predictor.state_1.data[0]});
      frames.push_back(frame[0]);
      // on_step runs in the middle of a step, which lets a test raise cancellation while a step is
      // in flight.
      if (on_step) on_step();
      if (script_.empty()) return orvane::error::fail(orvane::error::TranscribeError::inference("script ended"));
      const Entry entry = script_.front();
      script_.pop_front();
      FusedStep step;
      // Layout: logits 0..BLANK are tokens (4 values), then 5 durations, 9 in all. The chosen
      // token gets 5.0 and the chosen duration 1.0.
      step.logits.assign(BLANK + 1 + 5, 0.0f);
      step.logits[static_cast<std::size_t>(entry.token)] = 5.0f;
      // The blank gets the same 5.0. maximum keeps the lower index, so a token below BLANK still
      // wins the tie.
      if (entry.tie_with_blank) step.logits[BLANK] = 5.0f;
      // For example, duration 3 sets index 3 + 1 + 3 = 7.
      step.logits[BLANK + 1 + entry.duration] = 1.0f;
      ++counter_;
      // Each step's states carry its own step number. A later played[i].predictor_marker therefore
      // names the step whose state was fed back; a value of 1 after a blank means the blank's
      // state was dropped.
      step.state_1.data = {counter_};
      step.state_2.data = {counter_};
      return step;
    };
  }
  std::vector<Played> played;
  std::vector<float> frames;
  std::function<void()> on_step;

 private:
  struct Entry {
    std::int32_t token;
    std::size_t duration;
    bool tie_with_blank;
  };
  std::deque<Entry> script_;
  float counter_ = 0;
};

// Row r of the window holds r in its first value, so the frames a decode reads can be checked.
EncodedWindow numbered_window(std::size_t rows) {
  // Each row is 1024 floats wide, the frame size a step receives.
  EncodedWindow window;
  window.rows = rows;
  window.encoded.assign(rows * 1024, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) window.encoded[r * 1024] = static_cast<float>(r);
  return window;
}

// A decode starts by feeding the blank as the previous token. Cursor, base frame and token lists
// keep their defaults.
BufferedState start_state() {
  BufferedState state;
  state.last_token = BLANK;
  return state;
}

TEST(DecodeOwnedInterval, TokensBlanksAndDurations) {
  const EncodedWindow window = numbered_window(20);
  std::atomic<bool> cancelled{false};
  ScriptedSteps steps;
  // Frame 0: a token tied with the blank wins (lower index), stays (duration 0); then a blank of
  // duration 0 moves one frame. Frame 1: a blank of duration 3 moves to frame 4, emitting nothing.
  // Frame 4: token 2 of duration 2 moves to frame 6; frame 6: a blank of duration 4 ends past the
  // interval of 8 frames (cursor 10 - 8 = 2).
  steps.then(1, 0, true).then(BLANK, 0).then(BLANK, 3).then(2, 2).then(BLANK, 4);
  BufferedState state = start_state();
  // Emitted frames are absolute: base_frame plus the cursor where the token was emitted.
  state.base_frame = 40;
  // Offset 5 makes step k read window row 5 + cursor, so steps.frames holds cursor + 5.
  auto next = decode_owned_interval(state, 8, BLANK, cancelled, OwnedWindow{window, 5, steps.function()});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->token_ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(next->token_frames, (std::vector<std::uint64_t>{40, 44}));
  EXPECT_EQ(next->cursor, 2u);
  EXPECT_EQ(next->base_frame, 48u);
  EXPECT_EQ(next->last_token, 2);
  // Cursors 0, 0, 1, 4, 6 plus offset 5. A blank of duration 0 still advances one frame, while a
  // token of duration 0 stays.
  EXPECT_EQ(steps.frames, (std::vector<float>{5, 5, 6, 9, 11}));
  // The decoder is fed the blank first, then the last token; a blank's states are discarded.
  ASSERT_EQ(steps.played.size(), 5u);
  EXPECT_EQ(steps.played[1].last_token, 1);
  EXPECT_EQ(steps.played[1].predictor_marker, 1.0f);
  // played[3] follows two blank steps (2 and 3), so it still carries step 1's state.
  EXPECT_EQ(steps.played[3].predictor_marker, 1.0f);
  EXPECT_EQ(steps.played[4].last_token, 2);
  // Step 4 emitted token 2, so step 5 is fed token 2 and step 4's state.
  EXPECT_EQ(steps.played[4].predictor_marker, 4.0f);
  // The caller's state is not changed.
  EXPECT_TRUE(state.token_ids.empty());
  EXPECT_EQ(state.base_frame, 40u);
}

// Ten zero-duration tokens all stay on frame 0 (token_frames are all 0). After the tenth the
// decoder moves to frame 1 by itself, so the eleventh step reads row 1. That step's blank of
// duration 1 reaches frame 2, the end of the interval, leaving cursor 2 - 2 = 0.
TEST(DecodeOwnedInterval, TheTenthZeroDurationTokenOnAFrameMovesOn) {
  const EncodedWindow window = numbered_window(4);
  std::atomic<bool> cancelled{false};
  ScriptedSteps steps;
  for (int i = 0; i < 10; ++i) steps.then(i % 3, 0);
  steps.then(BLANK, 1);
  auto next = decode_owned_interval(start_state(), 2, BLANK, cancelled, OwnedWindow{window, 0, steps.function()});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->token_ids.size(), 10u);
  EXPECT_EQ(next->token_frames, std::vector<std::uint64_t>(10, 0));
  EXPECT_EQ(steps.frames, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(next->cursor, 0u);
  EXPECT_EQ(next->base_frame, 2u);
}

// A cursor of 3 is already past an interval of 2 frames. No step runs, the surplus 3 - 2 = 1
// carries over, and base_frame still advances by 2.
TEST(DecodeOwnedInterval, ACursorPastTheIntervalRunsNoStep) {
  const EncodedWindow window = numbered_window(4);
  std::atomic<bool> cancelled{false};
  ScriptedSteps steps;
  BufferedState state = start_state();
  state.cursor = 3;
  auto next = decode_owned_interval(state, 2, BLANK, cancelled, OwnedWindow{window, 0, steps.function()});
  ASSERT_TRUE(next);
  EXPECT_TRUE(steps.played.empty());
  EXPECT_EQ(next->cursor, 1u);
  EXPECT_EQ(next->base_frame, 2u);
}

// Three outcomes: a cancel raised during step 2, a flag already set before any step, and a failing
// step whose error passes through unchanged.
TEST(DecodeOwnedInterval, CancellationDiscardsTheStepAndStepErrorsPassThrough) {
  const EncodedWindow window = numbered_window(8);
  {
    std::atomic<bool> cancelled{false};
    ScriptedSteps steps;
    steps.then(1, 1).then(2, 1);
    // The flag is raised inside step 2, so that step returns normally but its result must not be
    // kept; the decode fails instead.
    steps.on_step = [&] {
      if (steps.played.size() == 2) cancelled = true;
    };
    auto next = decode_owned_interval(start_state(), 4, BLANK, cancelled, OwnedWindow{window, 0, steps.function()});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().to_string(), "inference error: Preview cancelled");
    EXPECT_EQ(steps.played.size(), 2u);
  }
  {
    std::atomic<bool> cancelled{true};
    ScriptedSteps steps;
    auto next = decode_owned_interval(start_state(), 4, BLANK, cancelled, OwnedWindow{window, 0, steps.function()});
    ASSERT_FALSE(next);
    // A flag that is set from the start is seen before the first step, so no step runs.
    EXPECT_TRUE(steps.played.empty());
  }
  {
    std::atomic<bool> cancelled{false};
    ScriptedSteps steps;  // empty script: the first step fails
    auto next = decode_owned_interval(start_state(), 4, BLANK, cancelled, OwnedWindow{window, 0, steps.function()});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().to_string(), "inference error: script ended");
  }
}

// PreviewControl lets one stage run at a time. begin hands back a guard that registers the stage
// until it goes out of scope. The observer hears each start and end with elapsed seconds. After
// cancel, both check and begin fail.
TEST(PreviewControlTest, CancelConcurrentStagesAndObserver) {
  std::vector<std::tuple<PreviewStage, bool>> seen;
  auto observer = std::make_shared<const std::function<void(PreviewStage, bool, double)>>(
      [&](PreviewStage stage, bool started, double seconds) {
        seen.emplace_back(stage, started);
        EXPECT_GE(seconds, 0.0);
      });
  PreviewControl control(observer);
  // cleared() is true while no stage is registered.
  EXPECT_TRUE(control.cleared());
  {
    auto first = control.begin(PreviewStage::Encode);
    ASSERT_TRUE(first);
    EXPECT_FALSE(control.cleared());
    auto second = control.begin(PreviewStage::DecoderStep);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "inference error: Concurrent preview stage");
    // The refused begin leaves the running stage registered.
    EXPECT_FALSE(control.cleared());
  }
  EXPECT_TRUE(control.cleared());
  // The refused DecoderStep produced no observer calls; only Encode's start and end were reported.
  EXPECT_EQ(seen, (std::vector<std::tuple<PreviewStage, bool>>{{PreviewStage::Encode, true},
                                                                {PreviewStage::Encode, false}}));
  EXPECT_TRUE(control.check());
  control.cancel();
  // cancel can be called again without effect.
  control.cancel();
  EXPECT_TRUE(control.cancelled());
  EXPECT_EQ(control.check().error().to_string(), "inference error: Preview cancelled");
  EXPECT_EQ(control.begin(PreviewStage::Preprocess).error().to_string(), "inference error: Preview cancelled");
  // A begin refused by cancellation registers nothing.
  EXPECT_TRUE(control.cleared());
}

// Runs every stage of a preview over `samples` and decodes frames [offset, offset + owned).
orvane::error::Result<BufferedState> run_preview(const ParakeetModel& m, std::span<const float> samples,
                                                    std::uint64_t owned, BufferedState state,
                                                    std::uint64_t offset = 0) {
  // One control is shared by every stage, so a cancel reaches preprocessing, encoding and each
  // decoder step alike.
  PreviewControl control;
  auto features = m.preview_preprocess_controlled(samples, control);
  if (!features) return tl::unexpected(features.error());
  auto window = m.preview_encode_controlled(*features, control);
  if (!window) return tl::unexpected(window.error());
  // Adapts the model's controlled step to the StepFunction signature that decode_owned_interval
  // expects.
  auto step = [&](std::int32_t last, const PredictorState& predictor, std::span<const float> frame) {
    return m.preview_step_controlled(last, predictor, frame, control);
  };
  // cancelled_flag is the atomic the decoder reads between steps, the same flag a cancel on this
  // control sets.
  return decode_owned_interval(state, owned, m.blank_id(), control.cancelled_flag(),
                               OwnedWindow{*window, offset, step});
}

class PreviewStagesTest : public ::testing::Test {
 protected:
  // The model is loaded once for the suite and shared by its tests. A failed load returns early,
  // leaving model_ null.
  static void SetUpTestSuite() {
    auto loaded = ParakeetModel::load(fixture_dir());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    model_ = new ParakeetModel(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  static const ParakeetModel& model() { return *model_; }
  static ParakeetModel* model_;

};
ParakeetModel* PreviewStagesTest::model_ = nullptr;

TEST_F(PreviewStagesTest, IntervalsDecodeTheSameTextAsTheOfflineDecoder) {
  Script script(24);
  script.tokens(1, {1, 2}).tokens(3, {3, 4}).tokens(9, {9}).tokens(10, {10}).tokens(12, {11, 12});
  // A fresh preview state feeds the blank (id 1024) first and counts frames from 0.
  auto initial = model().preview_state();
  ASSERT_TRUE(initial) << initial.error().to_string();
  EXPECT_EQ(initial->last_token, 1024);
  EXPECT_EQ(initial->base_frame, 0u);

  // Two owned intervals of 8 frames: the first from frames 0..15, the second from frames 0..23 with
  // the first 8 as left context.
  const auto& samples = script.samples();
  // 16 frames of 1280 samples: frames 0..7 are owned, and 8..15 are there as right context.
  auto first = run_preview(model(), std::span<const float>(samples).first(16 * 1280), 8, *initial);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(model().preview_render(*first), "Hello, world!");
  // Offset 8 owns frames 8..15 of the 24-frame window, with frames 0..7 before them as left
  // context.
  auto second = run_preview(model(), samples, 8, *first, 8);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->base_frame, 16u);
  // token_frames accumulate across calls: the first call's 1, 1, 3, 3 are kept, and the second
  // adds 9, 10, 12, 12 from frames 8..15.
  EXPECT_EQ(second->token_frames, (std::vector<std::uint64_t>{1, 1, 3, 3, 9, 10, 12, 12}));
  auto offline = model().infer(samples, orvane::TimestampGranularity::Token);
  ASSERT_TRUE(offline);
  EXPECT_EQ(model().preview_render(*second), offline->text);
  EXPECT_EQ(offline->text, "Hello, world! How are you?");
}

TEST_F(PreviewStagesTest, TheWindowIsBoundedBeforeAnyNetworkRun) {
  auto& stats = orvane::onnx::session::thread_run_stats();
  // Both an empty window and one sample over the limit are refused before any network run, which
  // the unchanged run count shows.
  for (std::size_t size : {std::size_t{0}, ParakeetModel::MAX_PREVIEW_SAMPLES + 1}) {
    std::vector<float> samples(size, 0.0f);
    PreviewControl control;
    const auto before = stats.calls;
    auto features = model().preview_preprocess_controlled(samples, control);
    ASSERT_FALSE(features) << size;
    EXPECT_EQ(features.error().to_string(), "inference error: Invalid bounded preview window");
    EXPECT_EQ(stats.calls, before);
  }
  std::vector<float> longest(ParakeetModel::MAX_PREVIEW_SAMPLES, 0.0f);
  PreviewControl control;
  auto features = model().preview_preprocess_controlled(longest, control);
  ASSERT_TRUE(features) << features.error().to_string();
  auto window = model().preview_encode_controlled(*features, control);
  ASSERT_TRUE(window) << window.error().to_string();
  // One encoded row per 1280 samples.
  EXPECT_EQ(window->rows, ParakeetModel::MAX_PREVIEW_SAMPLES / 1280);
  // Both stages returned, so no stage is left registered.
  EXPECT_TRUE(control.cleared());
}

// Cancelled preprocessing and cancelled stepping both fail without a network run. preview_state
// also runs none, since the count stays the same across it.
TEST_F(PreviewStagesTest, ACancelledControlRunsNothing) {
  Script script(2);
  PreviewControl control;
  control.cancel();
  auto& stats = orvane::onnx::session::thread_run_stats();
  const auto before = stats.calls;
  EXPECT_EQ(model().preview_preprocess_controlled(script.samples(), control).error().to_string(),
            "inference error: Preview cancelled");
  auto state = model().preview_state();
  ASSERT_TRUE(state);
  std::vector<float> frame(1024, 0.0f);
  EXPECT_EQ(model().preview_step_controlled(1024, state->predictor, frame, control).error().to_string(),
            "inference error: Preview cancelled");
  EXPECT_EQ(stats.calls, before);
}

TEST_F(PreviewStagesTest, StepChecksFrameSizeAndLogits) {
  auto state = model().preview_state();
  ASSERT_TRUE(state);
  PreviewControl control;
  std::vector<float> short_frame(1000, 0.0f);
  // A 1000-value frame is refused as an inference error, and the stage is still released after the
  // failure.
  auto bad = model().preview_step_controlled(1024, state->predictor, short_frame, control);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), orvane::error::TranscribeError::Kind::Inference);
  EXPECT_TRUE(control.cleared());
}

// Models put together from the generated parts.
class PreviewVariantTest : public ::testing::Test {
 protected:
  // overwrite_existing lets a second call in the same test restore the file a first call replaced.
  ParakeetModel load_with(const std::string& file, const std::string& part) {
    for (const auto& entry : fs::directory_iterator(fixture_dir())) {
      fs::copy_file(entry.path(), dir_.path() / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    fs::copy_file(parts_dir() / part, dir_.path() / file, fs::copy_options::overwrite_existing);
    auto loaded = ParakeetModel::load(dir_.path());
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return std::move(*loaded);
  }
  orvane_test::TempDir dir_;
};

// A decoder missing a logit fails the decode with "Invalid TDT output". Encoders reporting a
// negative or too-long encoded length fail encoding, and the stage is released.
TEST_F(PreviewVariantTest, MalformedNetworkOutputsAreErrors) {
  Script script(16);
  script.tokens(2, {1});
  {
    ParakeetModel m = load_with("decoder_joint-model.int8.onnx", "decoder-missing-logit.onnx");
    auto state = m.preview_state();
    ASSERT_TRUE(state);
    auto result = run_preview(m, script.samples(), 8, *state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "inference error: Invalid TDT output");
  }
  for (const char* part : {"encoder-negative-length.onnx", "encoder-long-length.onnx"}) {
    ParakeetModel m = load_with("encoder-model.int8.onnx", part);
    PreviewControl control;
    auto features = m.preview_preprocess_controlled(script.samples(), control);
    ASSERT_TRUE(features);
    auto window = m.preview_encode_controlled(*features, control);
    ASSERT_FALSE(window) << part;
    EXPECT_EQ(window.error().to_string(), "inference error: Invalid encoder output") << part;
    EXPECT_TRUE(control.cleared());
  }
}

TEST_F(PreviewVariantTest, CancelStopsARunningStageFromAnotherThread) {
  // The slow encoder gives the other thread time to cancel while the run is still going.
  ParakeetModel m = load_with("encoder-model.int8.onnx", "encoder-slow.onnx");
  std::vector<float> samples(ParakeetModel::MAX_PREVIEW_SAMPLES, 0.25f);
  // A shared_ptr, so the canceller thread's copy keeps the control alive.
  auto control = std::make_shared<PreviewControl>();
  auto features = m.preview_preprocess_controlled(samples, *control);
  ASSERT_TRUE(features);
  std::thread canceller([control] {
    while (control->cleared()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waiting for the stage to register and then 50 ms more puts the cancel inside the running
    // encode.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control->cancel();
  });
  auto window = m.preview_encode_controlled(*features, *control);
  canceller.join();
  ASSERT_FALSE(window);
  // The stopped run reports the runtime's own text; the flag tells it was a cancellation.
  EXPECT_EQ(window.error().kind(), orvane::error::TranscribeError::Kind::Inference);
  // A run stopped from outside reports the runtime's text, not the control's. cancelled() is how a
  // caller tells it was a cancellation.
  EXPECT_NE(window.error().to_string(), "inference error: Preview cancelled") << window.error().to_string();
  EXPECT_TRUE(control->cancelled());
  EXPECT_TRUE(control->cleared());
}

}  // namespace
