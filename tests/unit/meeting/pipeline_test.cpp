// The channel pipeline with the generated Parakeet-shaped model and the real Silero detector: live
// chunks against their transcript lines, batching and resampling, deferral and its spans, the
// backlog estimate, stop, abort and the finalize time-out, and the offline transcription.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "audio/resample.h"
#include "meeting/pipeline/pipeline.h"
#include "meeting/postprocess/postprocess.h"
#include "meeting/pipeline/lifecycle.h"
#include "meeting/pipeline/offline.h"
#include "support.h"

namespace {

using namespace voxmere::meeting;
using namespace voxmere::meeting::pipeline;
using lifecycle::ChannelPipelineHandle;
using meeting_test::eventually;
using meeting_test::scripted_speech;
using transcript::Channel;
using transcript::TranscriptChunk;
using voxmere::audio::AudioChunk;
namespace fs = std::filesystem;

ChannelPipelineConfig config_for(const fs::path& dir, Channel channel = Channel::Me) {
  return ChannelPipelineConfig{"rec-1", dir, meeting_test::silero_model(), meeting_test::model_dir(), channel,
                               voxmere::models::ModelId::ParakeetV2};
}

std::vector<std::string> drain(voxmere::util::Receiver<std::string>& events) {
  std::vector<std::string> out;
  while (auto e = events.try_recv()) out.push_back(*e);
  return out;
}

std::size_t spooled_samples(const fs::path& dir, Channel channel) {
  std::size_t n = 0;
  for (const auto& segment : spool::list_existing_segments(dir, channel)) {
    auto samples = spool::read_wav_samples(segment);
    if (samples) n += samples->size();
  }
  return n;
}

void send_in_pieces(const voxmere::audio::ChunkSender& sender, std::span<const float> samples, std::size_t piece,
                    std::uint32_t rate = 16000) {
  for (std::size_t pos = 0; pos < samples.size(); pos += piece) {
    const std::size_t n = std::min(piece, samples.size() - pos);
    sender.send(AudioChunk{std::vector<float>(samples.begin() + pos, samples.begin() + pos + n), rate});
  }
}

// The exact event text of a chunk: compact, keys in byte order.
std::string expected_event(const TranscriptChunk& c) {
  return fmt::format(R"({{"channel":"{}","endMs":{},"event":"meeting-transcript-chunk","recordingId":"rec-1","startMs":{},"text":"{}"}})",
                     transcript::channel_name(c.channel), c.end_ms, c.start_ms, c.text);
}

// Every sentence gives one chunk with its exact text, at the script's place in the sentence.
void expect_sentences(const std::vector<TranscriptChunk>& chunks, Channel channel, std::uint64_t shift_ms = 0) {
  const auto& sentences = scripted_speech().sentences;
  ASSERT_EQ(chunks.size(), sentences.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].channel, channel);
    EXPECT_EQ(chunks[i].text, sentences[i].text);
    const double script = (sentences[i].start + meeting_test::kScriptDelay) * 1000.0 + static_cast<double>(shift_ms);
    EXPECT_GE(static_cast<double>(chunks[i].start_ms), script - 10.0) << i;
    EXPECT_LE(static_cast<double>(chunks[i].start_ms), script + 100.0) << i;
    EXPECT_GE(chunks[i].end_ms, chunks[i].start_ms);
    EXPECT_LE(chunks[i].end_ms, chunks[i].start_ms + 100) << i;
  }
}

TEST(PipelineChunks, CollectTruncatesSinglePrecisionProducts) {
  using orvane::TranscriptionResult;
  using orvane::TranscriptionSegment;
  std::vector<TranscriptionResult> results = {
      {" Hi ", std::vector<TranscriptionSegment>{{"Hi", 0.29f, 0.3f}, {"x", 0.4f, 1.1f}}},
      {" \t\n", std::vector<TranscriptionSegment>{{"", 1.0f, 2.0f}}},
      {"none", std::nullopt},
      {"empty", std::vector<TranscriptionSegment>{}},
      {"small", std::vector<TranscriptionSegment>{{"s", 0.0145f, 0.001f}}},
      {"neg", std::vector<TranscriptionSegment>{{"n", -1.0f, std::nanf("")}}},
      {"bad \xff", std::vector<TranscriptionSegment>{{"b", 3600.5f, 7200.25f}}},
  };
  std::vector<TranscriptChunk> out = {{Channel::Them, 7, 8, "kept"}};
  collect_chunks(Channel::Me, std::move(results), out);
  const std::vector<TranscriptChunk> expected = {
      {Channel::Them, 7, 8, "kept"},   {Channel::Me, 290, 1100, " Hi "},     {Channel::Me, 0, 0, "none"},
      {Channel::Me, 0, 0, "empty"},    {Channel::Me, 14, 1, "small"},        {Channel::Me, 0, 0, "neg"},
      {Channel::Me, 3600500, 7200250, "bad \xef\xbf\xbd"}};
  EXPECT_EQ(out, expected);
}

TEST(PipelineChunks, FlushedZerosLeaveRecordingTime) {
  FlushedZeros zeros{{{2000, 500}, {4500, 500}}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0}, {1999, 1999}, {2000, 2000}, {2200, 2000}, {2500, 2000}, {2600, 2100},
      {4500, 4000}, {4700, 4000}, {5000, 4000}, {6000, 5000}};
  for (auto [in, out] : cases) EXPECT_EQ(zeros.remove(in), out) << in;
  EXPECT_EQ(zeros.total_ms(), 1000u);
  EXPECT_EQ(FlushedZeros{}.remove(1234), 1234u);
}

TEST(PipelineChunks, EmitWritesEachLineAndSendsItsEvent) {
  voxmere::testing::TempDir dir;
  auto [tx, rx] = voxmere::util::make_channel<std::string>();
  std::vector<orvane::TranscriptionResult> results = {
      {"a \"q\"", std::vector<orvane::TranscriptionSegment>{{"a", 1.0f, 1.5f}}},
      {"  ", std::vector<orvane::TranscriptionSegment>{{"", 2.0f, 2.5f}}},
      {"b", std::nullopt}};
  ASSERT_TRUE(emit_results(config_for(dir.path()), std::move(results), tx, 300, FlushedZeros{{{1200, 500}}}));
  auto lines = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(lines.has_value());
  const std::vector<TranscriptChunk> expected = {{Channel::Me, 1300, 1500, "a \"q\""}, {Channel::Me, 300, 300, "b"}};
  EXPECT_EQ(*lines, expected);
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"channel":"me","endMs":1500,"event":"meeting-transcript-chunk","recordingId":"rec-1","startMs":1300,"text":"a \"q\""})");
  EXPECT_EQ(events[1], expected_event(expected[1]));

  // An unwritable transcript ends the call before its event.
  voxmere::testing::TempDir other;
  fs::create_directory(transcript::jsonl_path(other.path()));
  std::vector<orvane::TranscriptionResult> one = {{"c", std::nullopt}};
  auto failed = emit_results(config_for(other.path()), std::move(one), tx, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "audioError");
  EXPECT_TRUE(drain(rx).empty());
}

TEST(PipelineSetup, MissingDetectorModel) {
  auto vad = build_vad("/nonexistent/silero.onnx");
  ASSERT_FALSE(vad.has_value());
  EXPECT_EQ(vad.error().code, "modelError");
  EXPECT_EQ(vad.error().message, "Failed to load Silero VAD: model not found: /nonexistent/silero.onnx");

  voxmere::testing::TempDir dir;
  auto config = config_for(dir.path());
  config.vad_model_path = "/nonexistent/silero.onnx";
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config, std::move(rx), etx);
  auto result = std::move(handle).join_and_finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, vad.error().message);
}

// The live road: 10 ms chunks of speech with pauses, stop, then every event against its line.
TEST(PipelineRun, SpeechWithPausesBecomesOneLinePerSentence) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path(), Channel::Them), std::move(rx), etx);
  send_in_pieces(tx, speech.samples, 160);
  auto result = std::move(handle).join_and_finish();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->deferred_spans.empty());
  ASSERT_EQ(result->segments.size(), 1u);
  EXPECT_EQ(result->segments[0], dir.path() / "spool" / "them" / "000000.wav");
  auto spooled = spool::read_wav_samples(result->segments[0]);
  ASSERT_TRUE(spooled.has_value());
  ASSERT_EQ(spooled->size(), speech.samples.size());
  EXPECT_EQ((*spooled)[12345], spool::from_i16(spool::to_i16(speech.samples[12345])));

  auto lines = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(lines.has_value());
  expect_sentences(*lines, Channel::Them);
  const auto events = drain(erx);
  ASSERT_EQ(events.size(), lines->size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], expected_event((*lines)[i]));
}

// Stopped in the middle of a sentence: the final flush still closes and writes its chunk.
TEST(PipelineRun, StopDuringSpeechWritesTheLastChunk) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  const auto& s1 = speech.sentences[0];
  const std::size_t mid = static_cast<std::size_t>((s1.start + s1.end) / 2 * 16000);
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, std::span(speech.samples).first(mid), 320);
  auto result = std::move(handle).join_and_finish();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto lines = read_jsonl_chunks(dir.path());
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].text, s1.text);
  EXPECT_NEAR(static_cast<double>((*lines)[0].start_ms), (s1.start + meeting_test::kScriptDelay) * 1000.0, 100.0);
  const auto events = drain(erx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], expected_event((*lines)[0]));
}

TEST(PipelineRun, BatchesOneSecondOfInputAtTheNewestRate) {
  voxmere::testing::TempDir dir;
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  const std::vector<float> tone48 = [] {
    std::vector<float> v(48000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    return v;
  }();
  // 99 chunks of 480 samples at 48 kHz are not yet a batch. An empty chunk after them adds nothing;
  // once the pipeline has taken it, it has handled the 99th.
  send_in_pieces(tx, std::span(tone48).first(99 * 480), 480, 48000);
  tx.send(AudioChunk{{}, 48000});
  ASSERT_TRUE(eventually([&] { return tx.queued() == 0; }));
  EXPECT_EQ(spooled_samples(dir.path(), Channel::Me), 0u);
  // The 100th makes 48000: one second at 16 kHz, but for the end that the continuing stream holds
  // back until more input follows (less than a converter block and the filter's reach). The wait is
  // for the whole batch: a segment read while the batch is written holds only part of it.
  const std::size_t first_batch = [&] {
    ChannelResampler own;
    auto out = own.convert(tone48, 48000, false);
    return out ? out->size() : 0;
  }();
  EXPECT_GT(first_batch, 16000u - (1024 + 128) / 3 - 1);
  EXPECT_LT(first_batch, 16000u);
  send_in_pieces(tx, std::span(tone48).subspan(99 * 480), 480, 48000);
  EXPECT_TRUE(eventually([&] { return spooled_samples(dir.path(), Channel::Me) == first_batch; }))
      << spooled_samples(dir.path(), Channel::Me) << " spooled, " << first_batch << " expected";

  // 14400 samples at 48 kHz, then 1600 at 16 kHz: 16000 samples at the newest rate, taken as 16 kHz.
  // The new rate ends the 48 kHz stream first, so the spool is whole seconds again.
  send_in_pieces(tx, std::span(tone48).first(14400), 480, 48000);
  send_in_pieces(tx, std::span(tone48).first(1600), 1600, 16000);
  EXPECT_TRUE(eventually([&] { return spooled_samples(dir.path(), Channel::Me) == 32000; }));

  auto result = std::move(handle).join_and_finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(spooled_samples(dir.path(), Channel::Me), 32000u);
}

TEST(PipelineRun, StopDuringDictationDefersTheLastBatchToo) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  voxmere::engine::admission::INTERACTIVE_SESSIONS.fetch_add(1);
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, std::span(speech.samples).first(40000), 400);
  auto result = std::move(handle).join_and_finish();
  voxmere::engine::admission::INTERACTIVE_SESSIONS.fetch_sub(1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->deferred_spans, (std::vector<Span>{{0, 2500}}));
  EXPECT_EQ(spooled_samples(dir.path(), Channel::Me), 40000u);
  EXPECT_FALSE(fs::exists(transcript::jsonl_path(dir.path())));
  EXPECT_TRUE(drain(erx).empty());
}

TEST(PipelineRun, AbortDropsTheHalfBatch) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, std::span(speech.samples).first(24000), 800);
  ASSERT_TRUE(eventually([&] { return spooled_samples(dir.path(), Channel::Me) == 16000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::move(handle).abort();
  EXPECT_EQ(spooled_samples(dir.path(), Channel::Me), 16000u);
  EXPECT_FALSE(fs::exists(transcript::jsonl_path(dir.path())));
}

// An abort raised before the channel closes wins over the normal end: the chunk that was open is
// not transcribed, and the audio still queued is not spooled.
TEST(PipelineRun, AbortBeforeCloseWinsOverTheNormalEnd) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  const std::size_t in_sentence = static_cast<std::size_t>((speech.sentences[0].start + 2.0) * 16000);
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, std::span(speech.samples).first(in_sentence), 1600);
  ASSERT_TRUE(eventually([&] { return spooled_samples(dir.path(), Channel::Me) >= in_sentence / 16000 * 16000; }));
  handle.abort_flag->store(true);
  {
    auto closing = std::move(tx);
  }
  std::move(handle).abort();
  EXPECT_FALSE(fs::exists(transcript::jsonl_path(dir.path())));
  EXPECT_TRUE(drain(erx).empty());
}

TEST(PipelineRun, StuckModelTimesOutWhileTheOtherChannelFinishes) {
  voxmere::testing::TempDir dir;
  const auto& speech = scripted_speech();
  // Whoever holds the model's gate keeps every other inference waiting.
  auto held = voxmere::engine::MODEL_ADMISSION[0].enter_with_policy(true, nullptr, false);
  ASSERT_TRUE(held.has_value());

  auto [mic_tx, mic_rx] = voxmere::util::make_channel<AudioChunk>();
  auto [sys_tx, sys_rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto mic = lifecycle::spawn_channel_pipeline(config_for(dir.path(), Channel::Me), std::move(mic_rx), etx);
  auto sys = lifecycle::spawn_channel_pipeline(config_for(dir.path(), Channel::Them), std::move(sys_rx), etx);
  const std::size_t past_first = static_cast<std::size_t>((speech.sentences[0].end + 1.0) * 16000);
  send_in_pieces(mic_tx, std::span(speech.samples).first(past_first), 1600);
  send_in_pieces(sys_tx, std::vector<float>(32000, 0.0f), 1600);
  // The finalize wait is for the end of the recording only: the other channel has loaded its detector
  // and spooled all its audio before it starts, so a loaded machine leaves it just the last flush.
  ASSERT_TRUE(eventually([&] { return spooled_samples(dir.path(), Channel::Them) == 32000; }));

  meeting_test::StderrCapture capture;
  auto [me, them] = lifecycle::finish_channel_pipelines(std::move(mic), std::move(sys), std::chrono::seconds(10));
  const std::string err = capture.text();

  // Released, the detached pipeline ends on its own and lets go of its lease (waited for before any
  // assertion can leave the test, so that it never outlives the test process's objects).
  held.reset();
  EXPECT_TRUE(eventually([] {
    std::lock_guard lock(voxmere::engine::MODEL_CACHE.mutex);
    return !voxmere::engine::MODEL_CACHE.cache.has_live_lease(voxmere::models::ModelId::ParakeetV2);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().code, "timeoutError");
  EXPECT_EQ(me.error().message, "Meeting finalize timed out; the recording may be incomplete");
  EXPECT_NE(err.find("[speech] channel pipeline finalize timed out after 10s; leaving thread detached\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(them.has_value()) << them.error().message;
  EXPECT_EQ(them->segments.size(), 1u);
}

TEST(PipelineRun, WithoutSystemAudioTheOtherResultIsEmpty) {
  voxmere::testing::TempDir dir;
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto mic = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, std::vector<float>(16000, 0.0f), 1600);
  auto [me, them] = lifecycle::finish_channel_pipelines(std::move(mic), std::nullopt);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->segments.size(), 1u);
  ASSERT_TRUE(them.has_value());
  EXPECT_TRUE(them->segments.empty());
  EXPECT_TRUE(them->deferred_spans.empty());
}

// process_batch directly, with its own transcriber, model lease and spool.
struct Rig {
  voxmere::testing::TempDir dir;
  ChannelPipelineConfig config = config_for(dir.path());
  orvane::transcriber::vad_chunked::VadChunked transcriber{std::move(*build_vad(config.vad_model_path)),
                                                           transcriber_config()};
  voxmere::engine::SharedModelHandle model = [this] {
    auto m = voxmere::engine::SharedModelHandle::create(config.model_dir, config.model_id);
    m.admission = voxmere::engine::AdmissionClass::Background;
    return m;
  }();
  spool::SpoolWriter spool = std::move(*spool::SpoolWriter::create(dir.path(), Channel::Me));
  std::pair<voxmere::protocol::EventSender, voxmere::util::Receiver<std::string>> events =
      voxmere::util::make_channel<std::string>();
  DeferState state;

  voxmere::Result<void> batch(std::span<const float> samples, bool dictation, const Clock& clock = {}) {
    std::vector<float> b(samples.begin(), samples.end());
    auto ok = process_batch(config, b, 16000, transcriber, model, spool, events.first, state, dictation, clock);
    EXPECT_TRUE(b.empty());
    return ok;
  }
};

// The channel's conversion continues one stream across batches: batched output equals the whole
// recording's conversion to float rounding, where batches converted on their own differed at every
// seam (by up to 0.0085 for a tone of amplitude 0.5 at 48 kHz). A new rate ends the stream.
std::vector<float> tone(std::uint32_t rate, double seconds, double freq = 997.0) {
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
  }
  return v;
}

// Cuts `samples` as the pipeline batches them: 10 ms chunks gathered until a batch holds one second.
std::vector<std::vector<float>> batches_of(std::span<const float> samples, std::uint32_t rate) {
  std::vector<std::vector<float>> out(1);
  const std::size_t chunk = rate / 100 + 7;  // chunks that do not add up to whole seconds
  for (std::size_t pos = 0; pos < samples.size(); pos += chunk) {
    auto piece = samples.subspan(pos, std::min(chunk, samples.size() - pos));
    out.back().insert(out.back().end(), piece.begin(), piece.end());
    if (out.back().size() >= rate) out.emplace_back();
  }
  return out;
}

double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
  }
  return worst;
}

TEST(PipelineConversion, BatchesConvertLikeTheWholeRecording) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    const auto input = tone(rate, 5.3);
    const auto whole = voxmere::audio::resample_to_16k_mono(input, rate);
    ASSERT_TRUE(whole.has_value());
    ChannelResampler resampler;
    std::vector<float> batched;
    const auto batches = batches_of(input, rate);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      auto out = resampler.convert(batches[i], rate, i + 1 == batches.size());
      ASSERT_TRUE(out.has_value());
      batched.insert(batched.end(), out->begin(), out->end());
    }
    EXPECT_FALSE(resampler.holds_tail());
    ASSERT_EQ(batched.size(), whole->size()) << rate;
    EXPECT_LT(max_difference(batched, *whole), 1e-6) << rate;
  }

  // 48 kHz, then 44.1 kHz: each stretch converts as on its own, the first one to its end.
  const auto first = tone(48000, 2.5), second = tone(44100, 1.7, 440.0);
  ChannelResampler resampler;
  std::vector<float> batched;
  for (const auto& b : batches_of(first, 48000)) {
    auto out = resampler.convert(b, 48000, false);
    ASSERT_TRUE(out.has_value());
    batched.insert(batched.end(), out->begin(), out->end());
  }
  const auto later = batches_of(second, 44100);
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto out = resampler.convert(later[i], 44100, i + 1 == later.size());
    ASSERT_TRUE(out.has_value());
    batched.insert(batched.end(), out->begin(), out->end());
  }
  auto expected = *voxmere::audio::resample_to_16k_mono(first, 48000);
  const auto tail = *voxmere::audio::resample_to_16k_mono(second, 44100);
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(batched.size(), expected.size());
  EXPECT_LT(max_difference(batched, expected), 1e-6);
}

// Through the pipeline thread: 48 kHz chunks spool the whole recording's conversion (to the 16-bit
// rounding of the segments), with the last of it brought out at the stop.
TEST(PipelineConversion, SpoolHoldsTheContinuousConversion) {
  voxmere::testing::TempDir dir;
  const auto input = tone(48000, 3.4);
  auto [tx, rx] = voxmere::util::make_channel<AudioChunk>();
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto handle = lifecycle::spawn_channel_pipeline(config_for(dir.path()), std::move(rx), etx);
  send_in_pieces(tx, input, 480, 48000);
  auto result = std::move(handle).join_and_finish();
  ASSERT_TRUE(result.has_value());
  std::vector<float> spooled;
  for (const auto& segment : result->segments) {
    auto samples = spool::read_wav_samples(segment);
    ASSERT_TRUE(samples.has_value());
    spooled.insert(spooled.end(), samples->begin(), samples->end());
  }
  const auto whole = *voxmere::audio::resample_to_16k_mono(input, 48000);
  ASSERT_EQ(spooled.size(), whole.size());
  EXPECT_LT(max_difference(spooled, whole), 1.5 / 32767.0);
}

TEST(PipelineDeferral, SpansFollowTheDictations) {
  struct Case {
    std::string flags;  // one letter per batch: L live, D during a dictation; lower case: half a batch
    std::vector<Span> spans;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"LLL", {}, 0},
      {"DDD", {{0, 3000}}, 3000},
      {"LDDLDL", {{1000, 3000}, {4000, 5000}}, 3000},
      {"LdDLl", {{1000, 2500}}, 1500},
      {"dL", {{0, 500}}, 500},
  };
  const std::vector<float> silence(16000, 0.0f);
  for (const auto& c : cases) {
    Rig rig;
    for (char f : c.flags) {
      const bool half = std::islower(static_cast<unsigned char>(f));
      ASSERT_TRUE(rig.batch(std::span(silence).first(half ? 8000 : 16000), std::toupper(f) == 'D'));
    }
    EXPECT_EQ(rig.state.spans, c.spans) << c.flags;
    EXPECT_EQ(rig.state.skipped_ms, c.skipped) << c.flags;
    EXPECT_EQ(rig.state.deferring, c.flags.back() == 'D' || c.flags.back() == 'd') << c.flags;
  }
}

// A dictation in the middle of the second sentence: the sentence's open chunk waits for the first
// batch after the dictation, then comes out at its own time; the third sentence keeps its recording
// time (the skipped audio added back, the flushed zeros taken out).
TEST(PipelineDeferral, DictationFlushesTheOpenChunkAfterwardsAtTrueTimes) {
  const auto& speech = scripted_speech();
  const auto& s2 = speech.sentences[1];
  // Batch i holds second i. The dictation starts after the script was fed and ends before the
  // sentence does.
  const std::size_t first_deferred = static_cast<std::size_t>(s2.start + meeting_test::kScriptDelay) + 2;
  const std::size_t last_deferred = static_cast<std::size_t>(s2.end) - 1;
  ASSERT_LE(first_deferred, last_deferred);
  ASSERT_LT(static_cast<double>(last_deferred + 1), speech.sentences[2].start);

  Rig rig;
  std::vector<std::string> events_during;
  std::size_t batches = 0;
  for (std::size_t pos = 0; pos < speech.samples.size(); pos += 16000, ++batches) {
    const auto piece = std::span(speech.samples).subspan(pos, std::min<std::size_t>(16000, speech.samples.size() - pos));
    const bool dictation = batches >= first_deferred && batches <= last_deferred;
    ASSERT_TRUE(rig.batch(piece, dictation));
    auto sent = drain(rig.events.second);
    if (dictation) events_during.insert(events_during.end(), sent.begin(), sent.end());
  }
  auto flushed = feed_flush(rig.transcriber, rig.model, rig.state);
  ASSERT_TRUE(flushed.has_value());
  ASSERT_TRUE(emit_results(rig.config, std::move(*flushed), rig.events.first, rig.state.skipped_ms, rig.state.zeros));

  EXPECT_TRUE(events_during.empty());
  const std::uint64_t span_start = first_deferred * 1000, span_end = (last_deferred + 1) * 1000;
  EXPECT_EQ(rig.state.spans, (std::vector<Span>{{span_start, span_end}}));
  EXPECT_EQ(rig.state.skipped_ms, span_end - span_start);
  auto lines = read_jsonl_chunks(rig.dir.path());
  ASSERT_TRUE(lines.has_value());
  expect_sentences(*lines, Channel::Me);
  EXPECT_EQ(rig.transcriber.kept_results(), 0u);
}

// With every live batch taking 1.2 s for 1 s of audio the lag passes 10 s after about 50 batches;
// the channel then only spools (cheaply) until the lag is back at 10 s or less.
TEST(PipelineDeferral, BacklogOfAChannelThatCannotKeepUp) {
  Rig rig;
  int calls = 0;
  const auto epoch = std::chrono::steady_clock::now();
  const Clock clock = [&] {
    const int n = calls++;
    auto t = epoch + std::chrono::seconds(100) * (n / 2);
    if (n % 2 == 1) {
      t += rig.state.deferring ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1200);
    }
    return t;
  };
  const std::vector<float> silence(16000, 0.0f);
  std::vector<bool> deferred;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(rig.batch(silence, false, clock));
    deferred.push_back(rig.state.deferring);
  }
  const auto first = std::find(deferred.begin(), deferred.end(), true) - deferred.begin();
  EXPECT_GE(first, 49);
  EXPECT_LE(first, 51);
  // One cheap batch brings the lag back under the threshold, so the next one is live again.
  EXPECT_FALSE(deferred[first + 1]);
  EXPECT_EQ(rig.state.spans.front(), (Span{std::uint64_t(first) * 1000, std::uint64_t(first + 1) * 1000}));
  EXPECT_GT(rig.state.backlog_secs, 9.0f);
  EXPECT_LE(rig.state.backlog_secs, 10.3f);
}

// A channel that ends after any batch (its disk failed): the lines it wrote, and what the stop
// transcribes of the spans its progress names, hold every sentence whose script was heard, once.
// The spans run over the audio fed (a 16-bit spool would lose the script; the positions are what count).
TEST(PipelineProgress, AChannelEndedAfterAnyBatchLeavesEachSentenceToALineOrToItsSpans) {
  const auto& speech = scripted_speech();
  const auto& s2 = speech.sentences[1];
  const std::size_t batches = (speech.samples.size() + 15999) / 16000;
  auto model = voxmere::engine::SharedModelHandle::create(meeting_test::model_dir(), voxmere::models::ModelId::ParakeetV2);
  struct Case {
    const char* name;
    std::size_t first_deferred, last_deferred;  // batches during a dictation; none when first > last
  };
  const Case cases[] = {
      {"live", 1, 0},
      {"dictation in the second sentence", static_cast<std::size_t>(s2.start + meeting_test::kScriptDelay) + 2,
       static_cast<std::size_t>(s2.end) - 1},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 1; cut <= batches; ++cut) {
      SCOPED_TRACE(fmt::format("{}, ended after batch {}", c.name, cut));
      Rig rig;
      rig.config.progress = std::make_shared<ChannelProgress>();
      for (std::size_t i = 0; i < cut; ++i) {
        const auto piece =
            std::span(speech.samples).subspan(i * 16000, std::min<std::size_t>(16000, speech.samples.size() - i * 16000));
        ASSERT_TRUE(rig.batch(piece, i >= c.first_deferred && i <= c.last_deferred));
      }
      auto chunks = read_jsonl_chunks(rig.dir.path());
      ASSERT_TRUE(chunks.has_value());
      const std::size_t fed = std::min(cut * 16000, speech.samples.size());
      const auto spans = rig.config.progress->untranscribed();
      ASSERT_FALSE(spans.empty());
      EXPECT_EQ(spans.back().second, kToSpoolEnd);
      for (const Span& span : spans) {
        const auto [from, to] = postprocess::span_sample_range(span, fed);
        auto found = offline::transcribe_samples_16k(
            Channel::Me, std::span(speech.samples).subspan(from, to - from), meeting_test::silero_model(), model,
            std::nullopt);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        for (TranscriptChunk& chunk : *found) {
          chunk.start_ms += span.first;
          chunks->push_back(std::move(chunk));
        }
      }
      std::vector<std::string> texts;
      for (const auto& chunk : *chunks) texts.push_back(chunk.text);
      std::sort(texts.begin(), texts.end());
      std::vector<std::string> expected;
      for (const auto& sentence : speech.sentences) {
        // The script lies 8 × 160 samples from its start; a cut before all of it reads nothing.
        const double script_end = sentence.start + meeting_test::kScriptDelay + 0.1;
        if (script_end < static_cast<double>(fed) / 16000.0) expected.push_back(sentence.text);
      }
      std::sort(expected.begin(), expected.end());
      if (texts != expected) {
        // A cut inside the script itself may or may not read it; every other cut must.
        bool inside = false;
        for (const auto& sentence : speech.sentences) {
          const double at = sentence.start + meeting_test::kScriptDelay;
          inside = inside || (static_cast<double>(fed) / 16000.0 > at - 0.1 && static_cast<double>(fed) / 16000.0 < at + 0.2);
        }
        EXPECT_TRUE(inside) << fmt::format("{}", fmt::join(texts, " | "));
      }
    }
  }
}

TEST(PipelineOffline, WholeBufferGivesTheSameSentences) {
  const auto& speech = scripted_speech();
  auto model = voxmere::engine::SharedModelHandle::create(meeting_test::model_dir(), voxmere::models::ModelId::ParakeetV2);
  auto quiet = offline::transcribe_samples_16k(Channel::Audio, speech.samples, meeting_test::silero_model(), model,
                                               std::nullopt);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  expect_sentences(*quiet, Channel::Audio);

  // Times are relative to the buffer: a buffer that starts later gives earlier times.
  auto [etx, erx] = voxmere::util::make_channel<std::string>();
  auto later = offline::transcribe_samples_16k(Channel::Me, std::span(speech.samples).subspan(8000),
                                               meeting_test::silero_model(), model,
                                               offline::EventTarget{"rec-1", etx});
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), quiet->size());
  for (std::size_t i = 0; i < later->size(); ++i) {
    EXPECT_NEAR(static_cast<double>((*later)[i].start_ms), static_cast<double>((*quiet)[i].start_ms) - 500.0, 100.0);
  }
  const auto events = drain(erx);
  ASSERT_EQ(events.size(), later->size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], expected_event((*later)[i]));

  auto failed = offline::transcribe_samples_16k(Channel::Me, speech.samples, "/nonexistent.onnx", model, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "modelError");
}

}  // namespace
