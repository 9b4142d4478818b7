// A 48 kHz stereo recording, down-mixed, streamed through the resampler in 10 ms pieces and chunked by
// the smoothed Silero detector, comes out as one chunk per sentence at the sentence's position.
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/resample.h"
#include "audio/streaming.h"
#include "orvane/transcriber/vad_chunked.h"
#include "orvane/vad/silero.h"
#include "orvane/vad/smoothed.h"

namespace {

// The file is read as raw floats in host byte order. The count is the file size over
// sizeof(float), so a trailing partial value is left out.
std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Reports where in its chunk the audio is loud.
class LoudSpanModel final : public orvane::SpeechModel {
 public:
  // Stub model: capabilities and leading silence are left empty and zero, as only the
  // transcription output is checked.
  orvane::ModelCapabilities capabilities() const override { return {}; }
  std::uint32_t default_leading_silence_ms() const override { return 0; }
  // Returns one segment from the first to the last sample above 0.05, in seconds at 16 kHz from
  // the start of the chunk it was given.
  orvane::TranscribeResult transcribe_raw(std::span<const float> s, const orvane::TranscribeParams&) const override {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::fabs(s[i]) > 0.05f) {
        first = std::min(first, i);
        last = i;
      }
    }
    // A chunk with no loud sample gives empty text and no segments.
    if (first == s.size()) return orvane::TranscriptionResult{"", std::nullopt};
    return orvane::TranscriptionResult{
        "s", std::vector<orvane::TranscriptionSegment>{{"s", first / 16000.0f, last / 16000.0f}}};
  }
};

TEST(SpeechPipeline, StereoAt48kBecomesOneChunkPerSentence) {
  const auto stereo = read_f32(std::string(VOXMERE_VAD_FIXTURE_DIR) + "/speech_48k_stereo.f32");
  ASSERT_GT(stereo.size(), 48000u * 2 * 10);
  std::vector<float> mono(stereo.size() / 2);
  // The input is interleaved left/right; each mono sample is the mean of its pair.
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
  std::ifstream spans_in(std::string(VOXMERE_VAD_FIXTURE_DIR) + "/speech_spans.txt");
  std::vector<std::pair<double, double>> spans;
  // Each line holds a sentence's start and end in seconds; the fixture must hold exactly three.
  for (double a, b; spans_in >> a >> b;) spans.emplace_back(a, b);
  ASSERT_EQ(spans.size(), 3u);

  auto resampler = voxmere::audio::streaming::StreamingResampler::create(48000);
  ASSERT_TRUE(resampler.has_value());
  std::vector<float> at16k;
  // 480 frames are 10 ms at 48 kHz, the size capture delivers.
  for (std::size_t pos = 0; pos < mono.size(); pos += 480) {
    auto part = resampler->feed(std::span(mono).subspan(pos, std::min<std::size_t>(480, mono.size() - pos)), false);
    ASSERT_TRUE(part.has_value());
    at16k.insert(at16k.end(), part->begin(), part->end());
  }
  auto tail = resampler->feed({}, true);
  ASSERT_TRUE(tail.has_value());
  at16k.insert(at16k.end(), tail->begin(), tail->end());
  // At 48 kHz the streamed total must be the mono length over 3, rounded.
  EXPECT_EQ(at16k.size(), static_cast<std::size_t>(std::round(mono.size() / 3.0)));

  auto silero = orvane::vad::silero::SileroVad::create(VOXMERE_SILERO_MODEL, 0.3f);
  ASSERT_TRUE(silero.has_value()) << silero.error().to_string();
  orvane::transcriber::vad_chunked::VadChunkedConfig config;
  config.smart_split = true;
  config.search_window_secs = 2.0f;
  config.max_chunk_secs = 60.0f;
  orvane::transcriber::vad_chunked::VadChunked chunker(
      std::make_unique<orvane::vad::SmoothedVad>(
          std::make_unique<orvane::vad::silero::SileroVad>(std::move(*silero)), 2, 15, 15),
      config);
  LoudSpanModel model;
  std::vector<orvane::TranscriptionResult> chunks;
  // One-second pieces of 16 kHz audio; the chunks that come out of each feed are collected in
  // order.
  for (std::size_t pos = 0; pos < at16k.size(); pos += 16000) {
    auto out = chunker.feed(model, std::span(at16k).subspan(pos, std::min<std::size_t>(16000, at16k.size() - pos)));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    chunks.insert(chunks.end(), out->begin(), out->end());
  }
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Segment times are compared with the sentence spans on the recording's timeline. Each must
    // lie within 5 ms outside its span and reach within 0.3 s of both edges.
    const auto& seg = chunks[i].segments->at(0);
    EXPECT_GE(seg.start, spans[i].first - 0.005) << i;
    EXPECT_LE(seg.end, spans[i].second + 0.005) << i;
    EXPECT_LT(seg.start, spans[i].first + 0.3) << i;
    EXPECT_GT(seg.end, spans[i].second - 0.3) << i;
  }
}

}  // namespace
