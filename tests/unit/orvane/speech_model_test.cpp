// The speech-model interface defaults, the library error texts and the strict WAV input.
#include <fstream>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane/audio.h"
#include "orvane/error.h"
#include "orvane/speech_model.h"
#include "orvane/wav.h"
#include "test_support.h"

namespace {

using orvane::TranscribeParams;
using orvane::TranscribeResult;
using orvane::TranscriptionResult;
using orvane::TranscriptionSegment;
using orvane::error::TranscribeError;

// Records what it receives and answers with a fixed result.
class RecordingModel : public orvane::SpeechModel {
 public:
  // lead and trail are what the model reports as its default leading and trailing silence in
  // milliseconds, and answer is returned unchanged by every transcribe_raw call.
  RecordingModel(std::uint32_t lead, std::uint32_t trail, TranscriptionResult answer)
      : lead_(lead), trail_(trail), answer_(std::move(answer)) {}
  orvane::ModelCapabilities capabilities() const override { return {}; }
  std::uint32_t default_leading_silence_ms() const override { return lead_; }
  std::uint32_t default_trailing_silence_ms() const override { return trail_; }
  // Keeps both the span's data pointer and a copy of its samples: the pointer tells whether
  // transcribe handed over the caller's own buffer, and the copy shows any padding added around
  // it.
  TranscribeResult transcribe_raw(std::span<const float> samples, const TranscribeParams&) const override {
    received_data = samples.data();
    received.assign(samples.begin(), samples.end());
    return answer_;
  }
  mutable std::vector<float> received;
  mutable const float* received_data = nullptr;

 private:
  std::uint32_t lead_, trail_;
  TranscriptionResult answer_;
};

// One segment "t" from start to end seconds, so tests can see how transcribe shifts these times.
TranscriptionResult timed(float start, float end) { return {"text", std::vector<TranscriptionSegment>{{"t", start, end}}}; }

TEST(SpeechModelTranscribe, NoPaddingPassesSamplesThrough) {
  RecordingModel model(0, 0, timed(0.1f, 0.6f));
  const std::vector<float> audio = {0.5f, -0.5f};
  auto result = model.transcribe(audio, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(model.received_data, audio.data());  // no copy
  EXPECT_EQ(*result, timed(0.1f, 0.6f));
}

TEST(SpeechModelTranscribe, LeadingSilenceIsAddedAndRemovedFromTimes) {
  RecordingModel model(0, 0, timed(0.1f, 0.6f));
  TranscribeParams params;
  // An explicit lead in the params is used even though the model's default is 0.
  params.leading_silence_ms = 250;
  const std::vector<float> audio = {0.5f};
  auto result = model.transcribe(audio, params);
  ASSERT_TRUE(result);
  // 250 ms at 16 samples per millisecond is 4000 zeros, followed by the single input sample: 4001
  // in all.
  ASSERT_EQ(model.received.size(), 4001u);
  EXPECT_EQ(model.received[3999], 0.0f);
  EXPECT_EQ(model.received[4000], 0.5f);
  // The lead in seconds with its sign flipped, -0.25: the segment 0.1 to 0.6 is shifted to -0.15
  // to 0.35, and the start is then clamped to 0.
  const float d = 250.0f / -1000.0f;
  EXPECT_EQ((*result->segments)[0].start, 0.0f);  // clamped, not negative
  EXPECT_EQ((*result->segments)[0].end, 0.6f + d);
  EXPECT_EQ(result->text, "text");

  // An empty input with the model's default lead of 250 gives exactly 4000 zeros.
  RecordingModel defaults(250, 0, {"", std::nullopt});
  // Default params set no lead of their own, so the model's default applies even to an empty
  // input, and a result without segments passes through.
  auto empty = defaults.transcribe({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(defaults.received, std::vector<float>(4000, 0.0f));
  EXPECT_EQ(*empty, (TranscriptionResult{"", std::nullopt}));
}

TEST(SpeechModelTranscribe, TrailingSilenceShiftsNothing) {
  RecordingModel model(250, 0, timed(0.1f, 0.6f));
  TranscribeParams params;
  // An explicit 0 overrides the model's default of 250, so received[0] is the input sample itself.
  params.leading_silence_ms = 0;
  params.trailing_silence_ms = 100;
  auto result = model.transcribe(std::vector<float>{1.0f}, params);
  ASSERT_TRUE(result);
  // One sample plus 100 ms of trailing zeros: 1 + 100 * 16 = 1601.
  ASSERT_EQ(model.received.size(), 1601u);
  EXPECT_EQ(model.received[0], 1.0f);
  EXPECT_EQ(*result, timed(0.1f, 0.6f));
}

TEST(SpeechModelTranscribe, NanTimesBecomeZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With default params the model's 100 ms lead applies: the NaN start becomes 0 and the end 1.0
  // is shifted to 0.9.
  RecordingModel model(100, 0, timed(nan, 1.0f));
  auto result = model.transcribe(std::vector<float>{}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ((*result->segments)[0].start, 0.0f);
  EXPECT_EQ((*result->segments)[0].end, 1.0f + 100.0f / -1000.0f);
}

TEST(TranscribeError, DisplayTexts) {
  EXPECT_EQ(TranscribeError::model_not_found("/m/x.onnx").to_string(), "model not found: /m/x.onnx");
  EXPECT_EQ(TranscribeError::inference("boom").to_string(), "inference error: boom");
  EXPECT_EQ(TranscribeError::audio("bad").to_string(), "audio error: bad");
  EXPECT_EQ(TranscribeError::config("off").to_string(), "config error: off");
  // io and other errors print their message alone, with no kind prefix.
  EXPECT_EQ(TranscribeError::io(std::make_error_code(std::errc::invalid_argument), "raw").to_string(), "raw");
  EXPECT_EQ(TranscribeError::other("plain").to_string(), "plain");
  EXPECT_EQ(fmt::format("x {}", TranscribeError::inference("y")), "x inference error: y");
}

TEST(Audio, PrependSilence) {
  const std::vector<float> audio = {1.0f, 2.0f};
  // The count is in milliseconds: 0 returns the input unchanged, and 1 adds 16 leading zeros.
  EXPECT_EQ(orvane::audio::prepend_silence(audio, 0), audio);
  auto padded = orvane::audio::prepend_silence(audio, 1);
  EXPECT_EQ(padded, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
}

class WavInput : public ::testing::Test {
 protected:
  // Float files get each integer value as a float, unscaled. EXPECT is used rather than ASSERT
  // because gtest's ASSERT macros only work in functions returning void.
  std::filesystem::path write(const orvane::wav::WavSpec& spec, const std::vector<std::int16_t>& samples,
                              const char* name = "in.wav") {
    auto path = dir_.path() / name;
    auto writer = orvane::wav::WavWriter::create(path, spec);
    EXPECT_TRUE(writer) << writer.error();
    for (auto s : samples) {
      if (spec.sample_format == orvane::wav::SampleFormat::Float) {
        EXPECT_TRUE(writer->write_f32(static_cast<float>(s)));
      } else {
        EXPECT_TRUE(writer->write_i16(s));
      }
    }
    EXPECT_TRUE(writer->finalize());
    return path;
  }
  orvane_test::TempDir dir_;
};

TEST_F(WavInput, ReadsMono16kSixteenBit) {
  auto samples = orvane::audio::read_wav_samples(write({1, 16000, 16, orvane::wav::SampleFormat::Int}, {32767, -32768, 0}));
  ASSERT_TRUE(samples) << samples.error().to_string();
  ASSERT_EQ(samples->size(), 3u);
  // Both signs are divided by 32767, so 32767 reads as exactly 1.0 and -32768 as just below -1.0.
  EXPECT_EQ((*samples)[0], 1.0f);
  EXPECT_EQ((*samples)[1], -32768.0f / 32767.0f);
  EXPECT_EQ((*samples)[2], 0.0f);

  // A file with a header but no samples reads as an empty vector, not an error.
  auto empty = orvane::audio::read_wav_samples(write({1, 16000, 16, orvane::wav::SampleFormat::Int}, {}, "e.wav"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WavInput, RejectsOtherFormatsInOrder) {
  using orvane::wav::SampleFormat;
  // The stereo 44100 Hz case reports channels, so channels are checked before the rate and the
  // rate before the bit depth; the 32-bit float file fails only on its bit depth.
  const struct {
    orvane::wav::WavSpec spec;
    const char* message;
  } cases[] = {
      {{2, 16000, 16, SampleFormat::Int}, "audio error: Expected 1 channels, found 2"},
      {{2, 44100, 16, SampleFormat::Int}, "audio error: Expected 1 channels, found 2"},
      {{1, 44100, 16, SampleFormat::Int}, "audio error: Expected 16000 Hz sample rate, found 44100 Hz"},
      {{1, 16000, 32, SampleFormat::Float}, "audio error: Expected 16 bits per sample, found 32"},
  };
  for (const auto& c : cases) {
    auto samples = orvane::audio::read_wav_samples(write(c.spec, {1, 2}));
    ASSERT_FALSE(samples) << c.message;
    EXPECT_EQ(samples.error().to_string(), c.message);
  }
}

TEST_F(WavInput, UnreadableFilesFailWithTheirPath) {
  const auto path = dir_.path() / "missing.wav";
  auto samples = orvane::audio::read_wav_samples(path);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().kind(), TranscribeError::Kind::Audio);
  // The path comes first, and the reader's own reason follows after the colon.
  EXPECT_TRUE(samples.error().message().starts_with("failed to open " + path.string() + ": "))
      << samples.error().message();

  // A data chunk cut short fails part-way with the reader's description.
  auto good = write({1, 16000, 16, orvane::wav::SampleFormat::Int}, {1, 2, 3, 4}, "cut.wav");
  // Four 16-bit samples take 8 data bytes; removing 3 leaves two whole samples and half of a
  // third.
  std::filesystem::resize_file(good, std::filesystem::file_size(good) - 3);
  auto cut = orvane::audio::read_wav_samples(good);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), TranscribeError::Kind::Audio);

  // A header declaring 4 GB of data allocates nothing of that size: "unknown" reads to the end.
  for (std::uint32_t unknown : {0u, 0xFFFFFFFFu}) {
    auto path = write({1, 16000, 16, orvane::wav::SampleFormat::Int}, {7, 8}, "unknown.wav");
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 40 is the data chunk's size field in the 44-byte canonical header, written here
    // little-endian one byte at a time.
    patch.seekp(40);
    for (int i = 0; i < 4; ++i) patch.put(static_cast<char>((unknown >> (8 * i)) & 0xFF));
    patch.close();
    auto read = orvane::audio::read_wav_samples(path);
    ASSERT_TRUE(read) << read.error().to_string();
    // Both the 0 size and the 0xFFFFFFFF size read exactly the two samples that are in the file.
    EXPECT_EQ(*read, (std::vector<float>{7.0f / 32767.0f, 8.0f / 32767.0f})) << unknown;
  }
}

}  // namespace
