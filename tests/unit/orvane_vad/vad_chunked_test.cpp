/*
 * Tests VadChunked, which cuts audio fed in calls of any size into 480-sample frames for a voice
 * detector, buffers the speech regions the detector reports and hands each finished region to a
 * model. The model's segment times are then shifted by where that chunk starts in the session.
 * Scripted detectors and a recording model let each test fix the speech pattern and check exactly
 * which samples reached the model, and LogCapture checks the chunker's log lines. The tests cover
 * forced splitting at the maximum length, carrying short regions forward, padding, merging in
 * finish, error paths, and the real Silero detector on a recorded fixture.
 */
#include "orvane/transcriber/vad_chunked.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "orvane/log.h"
#include "orvane/transcriber/merge.h"
#include "orvane/vad/silero.h"
#include "orvane/vad/smoothed.h"

namespace {

using orvane::TranscriptionResult;
using orvane::TranscriptionSegment;
using orvane::transcriber::merge::merge_sequential_with_separator;
using orvane::transcriber::vad_chunked::VadChunked;
using orvane::transcriber::vad_chunked::VadChunkedConfig;
using namespace orvane_vad_test;

// Short names for scripted detector answers, so speech patterns read as runs like {{Q, 10}, {S,
// 5}}.
constexpr Step S = Step::Speech;
constexpr Step Q = Step::Silence;

// Meeting settings: a forced split at 60 s, with a 2 s window searched for a quiet cut point.
// There is no minimum length and no padding, so chunk sizes in the tests are whole frames.
VadChunkedConfig meeting_config() {
  VadChunkedConfig c;
  c.separator = " ";
  c.smart_split = true;
  c.search_window_secs = 2.0f;
  c.min_chunk_secs = 0.0f;
  c.max_chunk_secs = 60.0f;
  c.padding_secs = 0.0f;
  return c;
}

// Dictation settings: an infinite maximum means a region is never force-split, and smart splitting
// is off.
VadChunkedConfig dictation_config() {
  VadChunkedConfig c;
  c.separator = " ";
  c.smart_split = false;
  c.min_chunk_secs = 0.0f;
  c.max_chunk_secs = std::numeric_limits<float>::infinity();
  c.padding_secs = 0.0f;
  return c;
}

// The model reports one segment spanning everything it was given.
void whole_span(RecordingModel& model) {
  // The single segment ends at the chunk's length in seconds (300 samples give 0.01875 s), so its
  // end shows how much audio the model received.
  model.respond = [](std::span<const float> samples) {
    const float end = static_cast<float>(samples.size()) / 16000.0f;
    return TranscriptionResult{"words", std::vector<TranscriptionSegment>{{"words", 0.0f, end}}};
  };
}

// Each sample differs from its neighbour by 1e-4, so a comparison of sample vectors shows which
// input positions ended up in a frame or chunk.
std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) * 1e-4f;
  return v;
}

// Keeps only messages from the vad_chunked target, so the tests can match its exact wording. The
// destructor installs an empty sink, so one test's capture does not outlive it.
struct LogCapture {
  LogCapture() {
    orvane::log::set_sink([this](orvane::log::Level level, std::string_view target, std::string_view message) {
      if (target == "orvane::transcriber::vad_chunked") lines.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { orvane::log::set_sink({}); }
  bool has(const std::string& text) const {
    for (const auto& [level, line] : lines) if (line == text) return true;
    return false;
  }
  std::vector<std::pair<orvane::log::Level, std::string>> lines;
};

// 1000 samples make two frames (960) and leave 40 pending. The second call adds 1000 to those 40,
// giving 1040: two more frames and 80 pending. total_samples counts only samples that went into
// frames.
TEST(VadChunked, FramesAreCutAcrossCallsWithTheTailPending) {
  ScriptedVad::Log log;
  VadChunked chunker(std::make_unique<ScriptedVad>(std::vector<Step>{}, &log), meeting_config());
  RecordingModel model;
  const auto a = ramp(1000);
  const auto b = ramp(1000, 1.0f);
  ASSERT_TRUE(chunker.feed(model, a).has_value());
  EXPECT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(chunker.pending_samples(), 40u);
  ASSERT_TRUE(chunker.feed(model, b).has_value());
  ASSERT_EQ(log.frames.size(), 4u);
  // The third frame is the 40 pending samples followed by the first 440 of the second call.
  std::vector<float> third(a.end() - 40, a.end());
  third.insert(third.end(), b.begin(), b.begin() + 440);
  EXPECT_EQ(log.frames[2], third);
  EXPECT_EQ(chunker.pending_samples(), 80u);
  EXPECT_EQ(chunker.total_samples(), 4u * 480u);
}

// 300 samples never fill a frame, so the detector is never asked. finish must send the pending
// tail to the model as one chunk placed at time 0 and reset the detector once.
TEST(VadChunked, ShortInputIsTranscribedByFinishFromZero) {
  ScriptedVad::Log log;
  VadChunked chunker(std::make_unique<ScriptedVad>(std::vector<Step>{S, S}, &log), meeting_config());
  RecordingModel model;
  whole_span(model);
  const auto input = ramp(300);
  ASSERT_TRUE(chunker.feed(model, std::span(input).first(100))->empty());
  ASSERT_TRUE(chunker.feed(model, std::span(input).subspan(100))->empty());
  EXPECT_TRUE(log.frames.empty());
  auto merged = chunker.finish(model);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].samples, input);
  ASSERT_TRUE(merged->segments.has_value());
  EXPECT_EQ(merged->segments->at(0).start, 0.0f);
  EXPECT_EQ(merged->segments->at(0).end, 300.0f / 16000.0f);
  EXPECT_EQ(log.resets, 1);
}

TEST(VadChunked, SpeechThenSilenceGivesOneChunkStartingAtThePrefill) {
  // A single short region behaves the same under both configurations, because neither the 60 s
  // limit nor smart splitting comes into play.
  for (const auto& config : {meeting_config(), dictation_config()}) {
    ScriptedVad::Log log;
    const std::vector<float> prefill(3 * 480, 0.25f);
    VadChunked chunker(std::make_unique<ScriptedVad>(steps({{Q, 10}, {S, 5}, {Q, 5}}), &log, 480, prefill), config);
    RecordingModel model;
    whole_span(model);
    const auto input = ramp(20 * 480);
    LogCapture logs;
    auto out = chunker.feed(model, input);
    ASSERT_TRUE(out.has_value());
    // The model receives the detector's 3 prefill frames followed by speech frames 10..14. This
    // makes 8 frames, or 3840 samples, which matches the logged 0.24 s.
    ASSERT_EQ(out->size(), 1u);  // finished at the first silent frame (frame 15)
    ASSERT_EQ(model.calls.size(), 1u);
    std::vector<float> expected = prefill;
    expected.insert(expected.end(), input.begin() + 10 * 480, input.begin() + 15 * 480);
    EXPECT_EQ(model.calls[0].samples, expected);
    // Start = 11 frames seen - the confirming frame - 3 prefill frames = sample 3360 (0.21 s).
    const float start = 3360.0f / 16000.0f;
    ASSERT_TRUE((*out)[0].segments.has_value());
    EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, start);
    EXPECT_FLOAT_EQ((*out)[0].segments->at(0).end, start + 8.0f * 480.0f / 16000.0f);
    // 0.48 s is 16 frames, the point after the first silent frame (frame 15) has been fed.
    EXPECT_TRUE(logs.has("speech->silence at 0.48s, chunk buffered=0.24s"));
    EXPECT_TRUE(logs.has("chunk 0: start=0.21s duration=0.24s samples=3840 padding=0ms"));
    EXPECT_TRUE(logs.has("  -> \"words\""));
    EXPECT_EQ(chunker.chunk_count(), 1u);
  }
}

TEST(VadChunked, NearbyRegionsOverlapThroughTheSmoothedPrefill) {
  auto inner = std::make_unique<ScriptedVad>(steps({{Q, 30}, {S, 5}, {Q, 20}, {S, 5}, {Q, 30}}), nullptr);
  // The arguments 2, 15, 15 are an onset of two frames, a hangover of 15 frames and 15 prefill
  // frames, as in the smoothed tests. Onset is confirmed at frame 31, so the prefill covers frames
  // 16..30.
  VadChunked chunker(std::make_unique<orvane::vad::SmoothedVad>(std::move(inner), 2, 15, 15), meeting_config());
  RecordingModel model;
  whole_span(model);
  auto out = chunker.feed(model, ramp(90 * 480));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  // First: frames 16..49 (prefill from frame 16, hangover until frame 50 answers silence).
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, 16 * 480 / 16000.0f);
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).end, 50 * 480 / 16000.0f);
  // Second: its prefill reaches back to frame 41, inside the first chunk's hangover.
  EXPECT_FLOAT_EQ((*out)[1].segments->at(0).start, 41 * 480 / 16000.0f);
  EXPECT_LT((*out)[1].segments->at(0).start, (*out)[0].segments->at(0).end);
}

TEST(VadChunked, SegmentTimesMoveByTheChunkStart) {
  // A chunk at sample 0 keeps the model's times; one after 40 silent frames (19200) moves them 1.2 s.
  struct Case { int silent_frames; float shift; };
  // The shift is silent frames × 480 / 16000. For 40 frames that is 19200 samples, or 1.2 s.
  const Case cases[] = {{0, 0.0f}, {40, 1.2f}};
  for (const auto& c : cases) {
    VadChunked chunker(std::make_unique<ScriptedVad>(steps({{Q, c.silent_frames}, {S, 2}, {Q, 1}}), nullptr),
                       meeting_config());
    RecordingModel model;
    model.scripted.push_back(TranscriptionResult{"x", std::vector<TranscriptionSegment>{{"x", 0.1f, 0.6f}}});
    auto out = chunker.feed(model, ramp(static_cast<std::size_t>(c.silent_frames + 3) * 480));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, 0.1f + c.shift);
    EXPECT_FLOAT_EQ((*out)[0].segments->at(0).end, 0.6f + c.shift);
  }
  // Sample 16000 exactly: 40 silent frames and a 3200-sample prefill before the onset.
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{Q, 40}, {S, 2}, {Q, 1}}), nullptr, 480,
                                                   std::vector<float>(3200, 0.0f)),
                     meeting_config());
  RecordingModel model;
  model.scripted.push_back(TranscriptionResult{"x", std::vector<TranscriptionSegment>{{"x", 0.1f, 0.6f}}});
  // The chunk starts at 19200 − 3200 = 16000 samples, which is 1.0 s, so the model's 0.1..0.6
  // becomes 1.1..1.6.
  auto out = chunker.feed(model, ramp(43 * 480));
  ASSERT_TRUE(out.has_value());
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, 1.1f);
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).end, 1.6f);
}

// 2000 speech frames reach 60.0 s (960000 samples) exactly.
std::vector<float> loud_with_quiet_frames(std::initializer_list<std::pair<std::size_t, float>> quiet) {
  // Every frame is loud at 0.5 except the listed ones, which get a lower level so the split search
  // has a target.
  std::vector<float> audio(2000 * 480, 0.5f);
  for (auto [frame, level] : quiet) std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(frame * 480), 480, level);
  return audio;
}

TEST(VadChunked, SmartSplitCutsAfterTheEarliestQuietestFrameOfTheWindow) {
  // The window starts at frame 1933 (927840 samples, aligned down from 960000 - 32000); frame 1900
  // is quieter still but outside it. Frames 1950 and 1980 tie: the earlier one wins.
  auto audio = loud_with_quiet_frames({{1900, 0.0f}, {1950, 0.01f}, {1980, 0.01f}});
  // Ten extra zero frames follow the 2000 scripted speech frames, so frames beyond frame 2004
  // exist and the second region can close within this call.
  audio.resize(audio.size() + 10 * 480, 0.0f);
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 2005}}), nullptr), meeting_config());
  RecordingModel model;
  whole_span(model);
  LogCapture logs;
  auto out = chunker.feed(model, audio);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  ASSERT_EQ(model.calls.size(), 2u);
  // Frame 1950 is the cut point, and the cut falls after it, so the first chunk holds frames
  // 0..1950: 1951 frames, which is 58.53 s as logged.
  EXPECT_EQ(model.calls[0].samples.size(), 1951u * 480u);
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, 0.0f);
  // The rest starts at the split position and runs to the first silent frame.
  EXPECT_EQ(model.calls[1].samples.size(), (2005u - 1951u) * 480u);
  EXPECT_FLOAT_EQ((*out)[1].segments->at(0).start, 1951.0f * 480.0f / 16000.0f);
  // The split happens once the buffer holds 960000 samples, which is exactly max_chunk_secs.
  EXPECT_TRUE(logs.has("force-splitting at 60.00s (max_chunk_secs=60.00)"));
  EXPECT_TRUE(logs.has("smart split: search window 2.00s, best split at 58.53s (rms=0.0100), buffer=60.00s"));
}

TEST(VadChunked, SplitWithoutSmartSplitTakesTheWholeBuffer) {
  auto config = meeting_config();
  config.smart_split = false;
  // With only 2000 frames of audio, the 2001st scripted step is never reached, so the region is
  // still open when the forced split takes it.
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 2001}}), nullptr), config);
  RecordingModel model;
  whole_span(model);
  auto out = chunker.feed(model, loud_with_quiet_frames({{1950, 0.0f}}));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  // Without smart splitting, the forced split sends the whole 60 s buffer and leaves nothing
  // buffered, even though frame 1950 is silent.
  EXPECT_EQ(model.calls[0].samples.size(), 960000u);
  EXPECT_EQ(chunker.buffered_samples(), 0u);
}

TEST(VadChunked, DictationNeverForceSplits) {
  // 3000 speech frames are 90 s, beyond the meeting limit. The single model call shows that
  // dictation's infinite maximum never cuts.
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 3000}, {Q, 1}}), nullptr), dictation_config());
  RecordingModel model;
  auto out = chunker.feed(model, std::vector<float>(3001 * 480, 0.5f));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(model.calls[0].samples.size(), 3000u * 480u);
}

TEST(VadChunked, ShortRegionsAreCarriedForwardIntoTheNext) {
  auto config = meeting_config();
  // 1600 samples are needed. The first region has two frames (960 samples, 0.06 s), so it is held
  // and joined to the next region. The three silent frames between them are not buffered.
  config.min_chunk_secs = 0.1f;  // 3.33 frames
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 2}, {Q, 3}, {S, 3}, {Q, 1}}), nullptr), config);
  RecordingModel model;
  whole_span(model);
  LogCapture logs;
  auto out = chunker.feed(model, ramp(9 * 480));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(model.calls[0].samples.size(), 5u * 480u);  // both regions, the pause left out
  // The merged chunk keeps the start of the first region, so its time is 0 and not the start of
  // the second region.
  EXPECT_FLOAT_EQ((*out)[0].segments->at(0).start, 0.0f);
  EXPECT_TRUE(logs.has("carrying forward short chunk (0.06s < min 0.10s)"));
}

TEST(VadChunked, PaddingAndMinimumLengthOfTheModelCall) {
  auto config = meeting_config();
  config.padding_secs = 0.1f;
  config.min_chunk_secs = 0.5f;
  config.params.language = "en";
  config.params.granularity = orvane::TimestampGranularity::Word;
  VadChunked chunker(std::make_unique<ScriptedVad>(std::vector<Step>{}, nullptr), config);
  RecordingModel model;
  model.scripted.push_back(TranscriptionResult{"x", std::vector<TranscriptionSegment>{{"x", 0.05f, 0.3f}}});
  // transcribe_chunk is called directly with a chunk start of 2.0 s. The scripted detector is
  // never used.
  auto r = chunker.transcribe_chunk(model, std::vector<float>(1000, 0.5f), 2.0f);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(model.calls.size(), 1u);
  const auto& call = model.calls[0];
  // 100 ms of silence each side; the chunk padded to 8000 - 2 * 1600 = 4800 samples.
  ASSERT_EQ(call.samples.size(), 1600u + 4800u + 1600u);
  EXPECT_EQ(call.samples[1599], 0.0f);
  EXPECT_EQ(call.samples[1600], 0.5f);
  EXPECT_EQ(call.samples[1600 + 999], 0.5f);
  EXPECT_EQ(call.samples[1600 + 1000], 0.0f);
  // The padding is reported to the model in milliseconds, so the model can take it back out of its
  // times.
  EXPECT_EQ(call.params.leading_silence_ms, std::optional<std::uint32_t>(100));
  EXPECT_EQ(call.params.trailing_silence_ms, std::optional<std::uint32_t>(100));
  EXPECT_EQ(call.params.language, std::optional<std::string>("en"));
  EXPECT_EQ(call.params.granularity, orvane::TimestampGranularity::Word);
  // The model's own shift takes the 0.1 s back (clamped at 0), then the chunk start is added.
  EXPECT_FLOAT_EQ(r->segments->at(0).start, 2.0f);
  EXPECT_FLOAT_EQ(r->segments->at(0).end, 2.2f);

  // Without padding the silence values are still present, as 0.
  VadChunked plain(std::make_unique<ScriptedVad>(std::vector<Step>{}, nullptr), meeting_config());
  RecordingModel other;
  other.leading_default = 250;  // must not apply: the chunker always sets the silence
  // Ten samples with zero padding go to the model unchanged, with no minimum-length filling,
  // because meeting_config has min_chunk_secs of 0.
  ASSERT_TRUE(plain.transcribe_chunk(other, std::vector<float>(10, 0.5f), 0.0f).has_value());
  EXPECT_EQ(other.calls[0].samples.size(), 10u);
  EXPECT_EQ(other.calls[0].params.leading_silence_ms, std::optional<std::uint32_t>(0));
  EXPECT_EQ(other.calls[0].params.trailing_silence_ms, std::optional<std::uint32_t>(0));
}

TEST(VadChunked, FinishMergesAllChunksAndResets) {
  ScriptedVad::Log log;
  // The pattern gives chunks from frames 0..1 and 4..5, closed by the silence after each. Frame 8
  // is still open when feed returns, and 100 samples are pending.
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 2}, {Q, 2}, {S, 2}, {Q, 2}, {S, 1}}), &log),
                     meeting_config());
  RecordingModel model;
  model.scripted = {TranscriptionResult{"Hello there. ", std::vector<TranscriptionSegment>{{"Hello", 0.0f, 0.1f}}},
                    TranscriptionResult{"\u00a0 ", std::nullopt},
                    TranscriptionResult{" How are you?", std::vector<TranscriptionSegment>{{"How", 0.0f, 0.1f}}}};
  auto fed = chunker.feed(model, ramp(9 * 480 + 100));
  ASSERT_TRUE(fed.has_value());
  // Only the two regions closed by silence come out of feed. The third model call comes from
  // finish.
  EXPECT_EQ(fed->size(), 2u);
  LogCapture logs;
  auto merged = chunker.finish(model);  // the open region plus the pending tail
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(model.calls.size(), 3u);
  // finish sends the open region's 480 samples together with the 100 pending samples as one chunk.
  EXPECT_EQ(model.calls[2].samples.size(), 580u);
  // The texts are trimmed, including the no-break space, before joining. The second result, which
  // is blank after trimming, adds no separator.
  EXPECT_EQ(merged->text, "Hello there. How are you?");
  ASSERT_TRUE(merged->segments.has_value());
  // The second result had no segments, so only the first and third chunks contribute. The third
  // starts at frame 8.
  ASSERT_EQ(merged->segments->size(), 2u);
  EXPECT_FLOAT_EQ(merged->segments->at(1).start, 8.0f * 480.0f / 16000.0f);
  EXPECT_TRUE(logs.has("finish: transcribing remaining buffer (0.04s)"));
  EXPECT_TRUE(logs.has("session complete: 3 chunks transcribed"));
  // finish leaves the chunker empty and resets the detector, so the next session starts from zero.
  EXPECT_EQ(chunker.total_samples(), 0u);
  EXPECT_EQ(chunker.chunk_count(), 0u);
  EXPECT_EQ(log.resets, 1);

  // Empty again: a silent session merges to nothing.
  ASSERT_TRUE(chunker.feed(model, std::vector<float>(960, 0.0f)).has_value());
  LogCapture again;
  auto silent = chunker.finish(model);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->text, "");
  EXPECT_FALSE(silent->segments.has_value());
  EXPECT_TRUE(again.has("session complete: 0 chunks transcribed"));
}

TEST(VadChunked, DetectorErrorDropsTheRestOfTheCall) {
  // Frame 0 is speech and frame 1 closes it as "first". Frame 2 opens a region, and frame 3 makes
  // the detector fail.
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 1}, {Q, 1}, {S, 1}, {Step::Fail, 1}, {S, 1}, {Q, 1}}),
                                                   nullptr),
                     meeting_config());
  RecordingModel model;
  model.scripted = {TranscriptionResult{"first", std::nullopt}, TranscriptionResult{"second", std::nullopt}};
  auto failed = chunker.feed(model, ramp(5 * 480 + 100));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "inference error: scripted failure");
  // The 100 samples that were left over are discarded with the failed call. The failed frame is
  // not counted, so three frames are counted.
  EXPECT_EQ(chunker.pending_samples(), 0u);   // the tail went with the failed call
  EXPECT_EQ(chunker.total_samples(), 3u * 480u);
  EXPECT_EQ(chunker.buffered_samples(), 480u);  // the open region survives
  auto next = chunker.feed(model, ramp(2 * 480));
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 1u);
  // The next call continues the open region: frame 2 plus frame 4, closed by frame 5. The frame
  // from the failed call is not part of it.
  EXPECT_EQ(model.calls.back().samples.size(), 2u * 480u);
  auto merged = chunker.finish(model);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->text, "first second");  // the chunk finished before the error is kept
}

TEST(VadChunked, ModelErrorsLoseTheChunkAndFinishStillResets) {
  VadChunked chunker(std::make_unique<ScriptedVad>(steps({{S, 1}, {Q, 1}, {S, 1}}), nullptr), meeting_config());
  RecordingModel model;
  model.fail_next = true;
  // Frame 1's silence closes frame 0's region, and the model call fails. The error is returned and
  // the chunk's audio is not kept.
  auto failed = chunker.feed(model, ramp(2 * 480));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "inference error: model failed");
  EXPECT_EQ(chunker.buffered_samples(), 0u);
  ASSERT_TRUE(chunker.feed(model, ramp(480)).has_value());
  model.fail_next = true;
  // finish fails on the model call for frame 2's region, yet the counters and buffer are cleared
  // anyway.
  auto finish = chunker.finish(model);
  ASSERT_FALSE(finish.has_value());
  EXPECT_EQ(chunker.total_samples(), 0u);
  EXPECT_EQ(chunker.buffered_samples(), 0u);
  EXPECT_EQ(chunker.chunk_count(), 0u);
}

TEST(Merge, TextsAreTrimmedAndJoinedAndSegmentsConcatenated) {
  const std::vector<TranscriptionResult> results{
      {"\u3000Hello there.\u2028", std::vector<TranscriptionSegment>{{"a", 0.0f, 1.0f}}},
      {" \t\n", std::vector<TranscriptionSegment>{}},
      {"caf\u00e9", std::nullopt},
      {"done\u00a0", std::vector<TranscriptionSegment>{{"b", 2.0f, 3.0f}, {"c", 3.0f, 4.0f}}}};
  // Leading and trailing Unicode whitespace (ideographic space, line separator, no-break space,
  // tab, newline) is trimmed. Texts that become empty are dropped before joining. Segment lists
  // are concatenated in order, and an absent list is skipped.
  const auto merged = merge_sequential_with_separator(results, " | ");
  EXPECT_EQ(merged.text, "Hello there. | caf\u00e9 | done");
  ASSERT_TRUE(merged.segments.has_value());
  ASSERT_EQ(merged.segments->size(), 3u);
  EXPECT_EQ(merged.segments->at(2).text, "c");

  // Here the merged segments stay absent: an empty list alone does not make the merged list
  // present.
  const std::vector<TranscriptionResult> bare{{"one", std::nullopt}, {"", std::vector<TranscriptionSegment>{}}};
  const auto plain = merge_sequential_with_separator(bare, " ");
  EXPECT_EQ(plain.text, "one");
  EXPECT_FALSE(plain.segments.has_value());
}

// The real detector, smoothed as the service uses it, on the three-sentence recording: one chunk per
// sentence, each placed where the sentence really is.
TEST(VadChunked, RealModelCutsOneChunkPerSentence) {
  const auto speech = read_f32(fixture("speech_16k.f32"));
  const auto spans = read_spans(fixture("speech_spans.txt"));
  ASSERT_EQ(spans.size(), 3u);
  for (const auto& config : {meeting_config(), dictation_config()}) {
    // VOXMERE_SILERO_MODEL is the model path given to the build. SmoothedVad wraps the detector
    // with the same 2, 15, 15 settings as above.
    auto silero = orvane::vad::silero::SileroVad::create(VOXMERE_SILERO_MODEL, 0.3f);
    ASSERT_TRUE(silero.has_value());
    auto smoothed = std::make_unique<orvane::vad::SmoothedVad>(
        std::make_unique<orvane::vad::silero::SileroVad>(std::move(*silero)), 2, 15, 15);
    VadChunked chunker(std::move(smoothed), config);
    // The model reports where in its chunk the audio is loud: that must land inside the sentence.
    RecordingModel model;
    // The reported segment spans the first and last samples above 0.05 in magnitude, in seconds
    // within the chunk. After the chunker shifts it, the span can be compared with the labelled
    // sentence spans. A silent chunk gives empty text and no segments.
    model.respond = [](std::span<const float> samples) {
      std::size_t first = samples.size(), last = 0;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.05f) {
          first = std::min(first, i);
          last = i;
        }
      }
      if (first == samples.size()) return TranscriptionResult{"", std::nullopt};  // nothing said
      return TranscriptionResult{"s", std::vector<TranscriptionSegment>{
                                          {"s", static_cast<float>(first) / 16000.0f, static_cast<float>(last) / 16000.0f}}};
    };
    std::vector<TranscriptionResult> chunks;
    // The audio is fed in one-second pieces, and the last piece may be shorter, so frames and
    // regions cross feed calls.
    for (std::size_t pos = 0; pos < speech.size(); pos += 16000) {
      auto out = chunker.feed(model, std::span(speech).subspan(pos, std::min<std::size_t>(16000, speech.size() - pos)));
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      chunks.insert(chunks.end(), out->begin(), out->end());
    }
    ASSERT_EQ(chunks.size(), 3u);  // the trailing silence closed the last one
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& seg = chunks[i].segments->at(0);
      // The shifted span may start at most 5 ms early and end at most 5 ms late. It must lie
      // within 0.3 s of each labelled edge.
      EXPECT_GE(seg.start, spans[i].start - 0.005) << i;
      EXPECT_LE(seg.end, spans[i].end + 0.005) << i;
      EXPECT_LT(seg.start, spans[i].start + 0.3) << i;  // the first syllable is not lost
      EXPECT_GT(seg.end, spans[i].end - 0.3) << i;
      // The chunk itself covers the sentence and stays clear of the neighbours.
      const double len = static_cast<double>(model.calls[i].samples.size()) / 16000.0;
      EXPECT_GT(len, spans[i].end - spans[i].start) << i;
      // The chunk sent to the model is longer than the sentence, because of the prefill and
      // hangover, but less than 1.2 s longer, so it does not reach the neighbouring sentences.
      EXPECT_LT(len, spans[i].end - spans[i].start + 1.2) << i;
    }
    auto merged = chunker.finish(model);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->text, "s s s");
  }
}

}  // namespace
