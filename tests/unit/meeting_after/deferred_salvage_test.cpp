// The deferred pass over a spool the pipeline left behind, and the salvage of a failed finalize,
// both on spool folders written here with the real spool writer.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "meeting/postprocess/postprocess.h"
#include "meeting/spool/reader.h"
#include "meeting/spool/recovery.h"
#include "meeting/spool/writer.h"
#include "meeting/transcript/transcript.h"
#include "support.h"
#include "support/common.h"

namespace {
using namespace after_test;
using voxmere::meeting::postprocess::DeferredPassInput;
using voxmere::meeting::postprocess::DeferredSpan;
using voxmere::meeting::postprocess::span_sample_range;
using voxmere::meeting::transcript::Channel;
using voxmere::meeting::transcript::TranscriptChunk;
using voxmere::testing::TempDir;
namespace spool = voxmere::meeting::spool;

using test_common::StderrCapture;

TEST(DeferredSpans, SpanTimesBecomeSampleRanges) {
  const std::pair<DeferredSpan, std::pair<std::size_t, std::size_t>> cases[] = {
      {{1000, 2500}, {16000, 40000}},  {{0, 1}, {0, 16}},          {{3000, 9000}, {48000, 80000}},
      {{6000, 7000}, {80000, 80000}},  {{4999, 5000}, {79984, 80000}}, {{0, 0}, {0, 0}},
  };
  for (const auto& [span, want] : cases) EXPECT_EQ(span_sample_range(span, 80000), want) << span.first;
}

struct DeferredPass : ::testing::Test {
  void SetUp() override { install_models(models.path()); }
  DeferredPassInput input() const {
    DeferredPassInput in;
    in.dir = dir.path();
    in.recording_id = "rec-7";
    in.model_dir = models.path();
    in.model = voxmere::models::ModelId::ParakeetV2;
    return in;
  }
  TempDir models;
  TempDir dir;
  Events events;
};

TEST_F(DeferredPass, TranscribesTheSpansAtRecordingTimeAndSortsTheTranscript) {
  // A meeting with a dictation in its middle: "me" was transcribed live before and after, and the
  // spans the dictation skipped on both channels are left to the pass.
  std::vector<float> me;
  silence(me, 1.0);
  speak(me, kWorld);  // spoken while live: its line is already in the transcript
  silence(me, 1.0);
  const std::uint64_t span_start = me.size() / 16;
  silence(me, 0.7);
  const std::size_t me_plateau = speak(me, kHello);
  silence(me, 1.2);
  const std::uint64_t span_end = me.size() / 16;
  silence(me, 2.0);
  std::vector<float> them;
  silence(them, static_cast<double>(span_start) / 1000.0 + 2.0);
  const std::size_t them_plateau = speak(them, kWorld);
  silence(them, 1.0);

  auto in = input();
  in.me_segments = spool_channel(dir.path(), Channel::Me, me);
  in.them_segments = spool_channel(dir.path(), Channel::Them, them);
  in.me_spans = {{span_start, span_end}};
  in.them_spans = {{span_start, them.size() / 16}};
  // Appended live, in completion order: a late "them" line before an early "me" line.
  put_file(dir / "transcript.jsonl", R"({"channel":"them","endMs":99000,"startMs":98000,"text":"late"})" "\n"
                                     R"({"channel":"me","endMs":2700,"startMs":2600,"text":"world world world"})" "\n");

  run_deferred_span_pass(in, events.sender);

  EXPECT_EQ(events.drain(), (std::vector<std::string>{state_event("rec-7", "transcribing"), state_event("rec-7", "idle")}));
  auto chunks = voxmere::meeting::read_jsonl_chunks(dir.path());
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 4u) << read_text(dir / "transcript.jsonl");
  EXPECT_EQ((*chunks)[0].start_ms, 2600u);
  const TranscriptChunk& me_chunk = (*chunks)[1];
  EXPECT_EQ(me_chunk.channel, Channel::Me);
  EXPECT_EQ(me_chunk.text, "Hello");
  EXPECT_GE(me_chunk.start_ms + 100, me_plateau / 16);
  EXPECT_LE(me_chunk.start_ms, me_plateau / 16 + 200);
  const TranscriptChunk& them_chunk = (*chunks)[2];
  EXPECT_EQ(them_chunk.channel, Channel::Them);
  EXPECT_EQ(them_chunk.text, "world world world");
  EXPECT_GE(them_chunk.start_ms + 100, them_plateau / 16);
  EXPECT_LE(them_chunk.start_ms, them_plateau / 16 + 200);
  EXPECT_EQ((*chunks)[3].text, "late");
  EXPECT_EQ(read_text(dir / "transcript.md"), voxmere::meeting::transcript::render_markdown(*chunks));
  EXPECT_FALSE(fs::exists(dir / "spool"));
}

TEST_F(DeferredPass, AChannelWithoutSpansIsNotRead) {
  std::vector<float> them;
  silence(them, 0.5);
  const std::size_t plateau = speak(them, kWorld);
  silence(them, 1.0);
  auto in = input();
  in.them_segments = spool_channel(dir.path(), Channel::Them, them);
  in.them_spans = {{0, them.size() / 16}};
  in.me_segments = {dir / "spool" / "me" / "000000.wav"};  // does not exist: reading it would fail
  run_deferred_span_pass(in, events.sender);
  EXPECT_EQ(events.drain().back(), state_event("rec-7", "idle"));
  auto chunks = voxmere::meeting::read_jsonl_chunks(dir.path());
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].channel, Channel::Them);
  EXPECT_LE((*chunks)[0].start_ms, plateau / 16 + 200);
}

TEST_F(DeferredPass, AFailedPassKeepsTheSpoolAndTheTranscript) {
  std::vector<float> me;
  silence(me, 0.5);
  speak(me, kHello);
  auto in = input();
  silence(me, 1.0);
  in.me_segments = spool_channel(dir.path(), Channel::Me, me);
  in.me_spans = {{0, me.size() / 16}};
  put_file(dir / "transcript.jsonl", R"({"channel":"me","endMs":10,"startMs":0,"text":"live"})" "\n");
  put_file(dir / "transcript.md", "[00:00:00] Me: live\n");

  struct Failure {
    std::string name;
    std::function<void(DeferredPassInput&)> arrange;
    std::string message_start;
  };
  const Failure failures[] = {
      {"segment gone", [&](DeferredPassInput& i) { i.me_segments.push_back(dir / "spool" / "me" / "000009.wav"); },
       "Failed to open spool segment " + (dir / "spool" / "me" / "000009.wav").string()},
      {"model missing", [&](DeferredPassInput& i) { i.model = voxmere::models::ModelId::ParakeetV3; }, ""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    DeferredPassInput attempt = in;
    f.arrange(attempt);
    StderrCapture capture;
    run_deferred_span_pass(attempt, events.sender);
    const std::string log = capture.text();
    auto sent = events.drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], state_event("rec-7", "transcribing"));
    auto error = nlohmann::json::parse(sent[1]);
    EXPECT_EQ(error["state"], "error");
    EXPECT_EQ(error["message"].get<std::string>().rfind(f.message_start, 0), 0u) << error["message"];
    EXPECT_TRUE(fs::exists(in.me_segments[0])) << "the skipped audio must stay";
    EXPECT_NE(log.find("[speech] deferred-span pass for " + dir.path().string() + " failed; keeping spool at " +
                       (dir / "spool").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(read_text(dir / "transcript.jsonl"), R"({"channel":"me","endMs":10,"startMs":0,"text":"live"})" "\n");
    EXPECT_EQ(read_text(dir / "transcript.md"), "[00:00:00] Me: live\n");
  }
  // The kept spool still serves a later pass.
  run_deferred_span_pass(in, events.sender);
  EXPECT_EQ(events.drain().back(), state_event("rec-7", "idle"));
  EXPECT_FALSE(fs::exists(dir / "spool"));
}

// Salvage: segments on disk become the channel files and the mix; the spool goes in every case.
struct Salvage : ::testing::Test {
  std::vector<float> tone(std::size_t n, float level) const {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = level * static_cast<float>((i % 50) / 50.0);
    return v;
  }
  // Spool samples as they read back from a 16-bit file.
  static std::vector<float> stored(const std::vector<float>& v) {
    std::vector<float> out;
    for (float s : v) out.push_back(spool::from_i16(spool::to_i16(s)));
    return out;
  }
  std::vector<float> read(const fs::path& p) const {
    auto r = spool::read_wav_samples(p);
    EXPECT_TRUE(r) << p;
    return r ? *r : std::vector<float>{};
  }
  TempDir dir;
};

TEST_F(Salvage, KeepsWhatEachChannelSpooled) {
  struct Case {
    std::string name;
    bool me, them, keep;
  };
  const Case cases[] = {{"both", true, true, true}, {"me only", true, false, true}, {"them only", false, true, true},
                        {"none", false, false, true}, {"not kept", true, true, false}};
  // More than one segment for "me", so the join crosses a segment boundary.
  const auto me = tone(spool::kSegmentSamples + 5000, 0.4f);
  const auto them = tone(30000, 0.2f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "audio");
    if (c.me) spool_channel(dir.path(), Channel::Me, me);
    if (c.them) spool_channel(dir.path(), Channel::Them, them);
    const auto salvaged = voxmere::meeting::recovery::handle_finalize_error(dir.path(), c.keep);
    if (!c.keep) {
      // Audio that is not kept may be in no transcript line: the spool stays for a recovery.
      EXPECT_TRUE(salvaged.spool_kept);
      EXPECT_TRUE(fs::exists(dir / "spool" / "me" / "000000.wav"));
      EXPECT_FALSE(fs::exists(dir / "audio"));
      fs::remove_all(dir / "spool");
      continue;
    }
    EXPECT_FALSE(fs::exists(dir / "spool"));
    EXPECT_EQ(fs::exists(dir / "audio" / "me.wav"), c.me);
    EXPECT_EQ(fs::exists(dir / "audio" / "them.wav"), c.them);
    if (c.me) {
      EXPECT_EQ(read(dir / "audio" / "me.wav"), stored(me));
    }
    if (c.them) {
      EXPECT_EQ(read(dir / "audio" / "them.wav"), stored(them));
    }
    if (!c.me && !c.them) {
      EXPECT_FALSE(fs::exists(dir / "audio" / "mixed.wav"));
      continue;
    }
    const auto mixed = read(dir / "audio" / "mixed.wav");
    ASSERT_EQ(mixed.size(), c.me ? me.size() : them.size());
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{29999}, mixed.size() - 1}) {
      const float m = c.me ? stored(me)[i] : 0.0f;
      const float t = c.them && i < them.size() ? stored(them)[i] : 0.0f;
      EXPECT_EQ(mixed[i], spool::from_i16(spool::to_i16(m + t))) << i;
    }
  }
}

TEST_F(Salvage, ACorruptChannelIsSkippedAndTheOtherStillMixed) {
  const auto them = tone(20000, 0.3f);
  spool_channel(dir.path(), Channel::Them, them);
  const fs::path corrupt = dir / "spool" / "me" / "000000.wav";
  put_file(corrupt, "this is not a wav file");
  StderrCapture capture;
  auto salvaged = voxmere::meeting::recovery::handle_finalize_error(dir.path(), true);
  const std::string log = capture.text();
  // The mix is made from the channel file read back, so it is stored twice.
  EXPECT_EQ(read(dir / "audio" / "mixed.wav"), stored(stored(them)));
  EXPECT_FALSE(fs::exists(dir / "audio" / "me.wav"));
  // The segment that cannot be read is the only copy of what it holds: it is kept, byte for byte,
  // out of the spool, so the spool can go without it and the folder is not left blocked.
  const fs::path kept = voxmere::meeting::recovery::unreadable_segments_dir(dir.path()) / "me" / "000000.wav";
  EXPECT_EQ(read_text(kept), "this is not a wav file");
  EXPECT_FALSE(fs::exists(dir / "spool"));
  const std::string note = corrupt.string() + ": Failed to open spool segment " + corrupt.string();
  EXPECT_NE(log.find("[speech] salvage: spool segment " + note), std::string::npos) << log;
  EXPECT_NE(log.find("; left out; kept as " + kept.string()), std::string::npos) << log;
  ASSERT_EQ(salvaged.segment_notes.size(), 1u);
  EXPECT_EQ(salvaged.segment_notes[0].rfind(note, 0), 0u) << salvaged.segment_notes[0];
}

TEST_F(Salvage, AbortsTheUnfinishedPipelinesFirst) {
  auto me_abort = std::make_shared<std::atomic<bool>>(false);
  auto them_abort = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags{me_abort, them_abort};
  spool_channel(dir.path(), Channel::Me, tone(1000, 0.1f));
  voxmere::meeting::recovery::handle_finalize_error(dir.path(), false, flags);
  EXPECT_TRUE(me_abort->load());
  EXPECT_TRUE(them_abort->load());
  // Not kept as audio, the spool still waits for a recovery to transcribe it.
  EXPECT_TRUE(fs::exists(dir / "spool" / "me" / "000000.wav"));
}

}  // namespace
