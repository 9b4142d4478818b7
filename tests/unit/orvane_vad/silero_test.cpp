/*
 * Tests the Silero voice-activity detector with small fixture networks of known behaviour and with
 * the real model on recorded speech. The fake networks show whether a refused frame moved the
 * recurrent state, where the speech threshold lies and how malformed outputs are reported. The
 * real model checks that reset restores a fresh state, that detectors sharing one loaded model on
 * separate threads keep their own state, and that decisions follow the marked sentence spans.
 */
#include "orvane/vad/silero.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using orvane::error::TranscribeError;
using orvane::vad::silero::SileroVad;
using namespace orvane_vad_test;

SileroVad open_real(float threshold = 0.3f) {
  auto vad = SileroVad::create(VOXMERE_SILERO_MODEL, threshold);
  EXPECT_TRUE(vad.has_value()) << (vad ? "" : vad.error().to_string());
  return std::move(*vad);
}

// Opens a detector on one of the small fixture networks, chosen by file name.
SileroVad open_fake(const std::string& name, float threshold = 0.3f) {
  auto vad = SileroVad::create(fixture(name), threshold);
  EXPECT_TRUE(vad.has_value()) << (vad ? "" : vad.error().to_string());
  return std::move(*vad);
}

// 480 samples, with first at frame[0], the value a fresh probe network answers with.
std::vector<float> frame_of(float first, float rest = 0.0f) {
  std::vector<float> f(480, rest);
  f[0] = first;
  return f;
}

TEST(SileroVad, OpeningFailures) {
  const std::string missing = "/nonexistent/dir/silero_vad_v4.onnx";
  auto absent = SileroVad::create(missing, 0.3f);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), TranscribeError::Kind::ModelNotFound);
  EXPECT_EQ(absent.error().to_string(), "model not found: " + missing);

  // An existing file that is not a model fails as an inference error rather than as
  // model-not-found.
  const auto junk = std::filesystem::temp_directory_path() / "orvane_vad_not_a_model.onnx";
  { std::ofstream(junk) << "this is not an onnx file"; }
  auto invalid = SileroVad::create(junk.string(), 0.3f);
  std::filesystem::remove(junk);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), TranscribeError::Kind::Inference);
  // rfind at position 0 returning 0 is a starts-with check.
  EXPECT_EQ(invalid.error().to_string().rfind("inference error: failed to load VAD model: ", 0), 0u)
      << invalid.error().to_string();
}

TEST(SileroVad, RefusesFramesOfTheWrongSizeWithoutTouchingTheState) {
  // The probe network counts frames in h, so its answer shows whether the state moved.
  SileroVad vad = open_fake("vad_probe.onnx");
  EXPECT_EQ(vad.frame_size(), 480u);
  // Fresh state: h is zero and frame[0] is 0, so the answer is 0.
  ASSERT_EQ(*vad.speech_probability(frame_of(0.0f)), 0.0f);
  // Each wrong size must be refused before the network runs, by both speech_probability and
  // is_speech.
  for (std::size_t n : {0, 479, 481, 512}) {
    std::vector<float> frame(n, 0.0f);
    auto r = vad.speech_probability(frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TranscribeError::Kind::Audio);
    EXPECT_EQ(r.error().to_string(), "audio error: expected 480 samples, got " + std::to_string(n));
    EXPECT_FALSE(vad.is_speech(frame).has_value());
  }
  // Had any refused frame run, h would count more than one frame here.
  EXPECT_EQ(*vad.speech_probability(frame_of(0.0f)), 1.0f);  // second frame actually run
  vad.reset();
  EXPECT_EQ(*vad.speech_probability(frame_of(0.0f)), 0.0f);
  EXPECT_TRUE(vad.drain_prefill().empty());
}

TEST(SileroVad, SpeechIsStrictlyAboveTheThreshold) {
  const float threshold = 0.3f;
  struct Case { float probability; bool speech; };
  // Equal to the threshold is not speech, while the next float above it is; any comparison with
  // NaN is false, so NaN is not speech.
  const Case cases[] = {
      {threshold, false},
      {std::nextafter(threshold, 1.0f), true},
      {std::nextafter(threshold, 0.0f), false},
      {1.0f, true},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SileroVad vad = open_fake("vad_probe.onnx", threshold);  // fresh: h is zero, output = frame[0]
    auto r = vad.is_speech(frame_of(c.probability));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.speech) << c.probability;
  }
}

TEST(SileroVad, MalformedOutputsAreInferenceErrors) {
  struct Case { const char* model; const char* prefix; };
  // Each network fails at a different step, so only the message prefix is compared.
  const Case cases[] = {
      {"vad_bad_hn.onnx", "inference error: reshape hn: "},
      {"vad_no_cn.onnx", "inference error: missing output: cn"},
      {"vad_empty_output.onnx", "inference error: extract output: "},
  };
  for (const auto& c : cases) {
    SileroVad vad = open_fake(c.model);
    for (int i = 0; i < 2; ++i) {  // the detector stays usable after a failed frame
      auto r = vad.speech_probability(frame_of(0.5f));
      ASSERT_FALSE(r.has_value()) << c.model;
      EXPECT_EQ(r.error().kind(), TranscribeError::Kind::Inference);
      EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
    }
  }
}

TEST(SileroVad, RealModelResetReproducesAFreshDetector) {
  const auto speech = read_f32(fixture("speech_16k.f32"));
  ASSERT_GE(speech.size(), 16000u * 3);
  // Sample 16000 is 1.0 s at 16 kHz; 40 frames of 480 samples cover the next 1.2 s.
  const std::span<const float> audio(speech.data() + 16000, 480 * 40);  // speech from 1.0 s on

  SileroVad used = open_real();
  std::vector<float> first;
  for (std::size_t i = 0; i < 40; ++i) first.push_back(*used.speech_probability(audio.subspan(i * 480, 480)));
  used.reset();
  SileroVad fresh = open_real(0.9f);  // the threshold does not touch the probabilities
  for (std::size_t i = 0; i < 40; ++i) {
    const auto frame = audio.subspan(i * 480, 480);
    // The reset detector must repeat its first run exactly, frame by frame.
    EXPECT_EQ(*used.speech_probability(frame), first[i]) << i;
    EXPECT_EQ(*fresh.speech_probability(frame), first[i]) << i;
  }
  EXPECT_EQ(fresh.frame_size(), 480u);
  EXPECT_TRUE(used.drain_prefill().empty());
}

// One loaded model serves detectors that run at the same time on their own threads (a dictation and
// two meeting channels): each keeps its own state, so each gives what a detector with a session of
// its own gives on the same frames.
TEST(SileroVad, DetectorsOnOneLoadedModelKeepTheirOwnState) {
  const auto speech = read_f32(fixture("speech_16k.f32"));
  ASSERT_GE(speech.size(), 16000u * 4);
  constexpr std::size_t kFrames = 60;
  auto stretch = [&](std::size_t user) {
    // User u starts at sample 16000 * (u + 1) / 2, that is 8000, 16000 and 24000 (0.5, 1.0 and 1.5
    // s). Each stretch is 28800 samples, so the last ends at sample 52800, inside the 4 s checked
    // above.
    return std::span<const float>(speech.data() + 16000 * (user + 1) / 2, 480 * kFrames);
  };
  constexpr std::size_t kUsers = 3;
  std::vector<std::vector<float>> alone(kUsers);
  for (std::size_t u = 0; u < kUsers; ++u) {
    SileroVad own = open_real();
    for (std::size_t i = 0; i < kFrames; ++i) alone[u].push_back(*own.speech_probability(stretch(u).subspan(i * 480, 480)));
  }

  // Taken after the reference detectors were built, so only the shared load below should add a
  // session.
  const std::uint64_t built = orvane::vad::silero::SileroModel::sessions_built();
  auto model = orvane::vad::silero::SileroModel::load(VOXMERE_SILERO_MODEL);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(orvane::vad::silero::SileroModel::sessions_built(), built + 1);
  for (int round = 0; round < 2; ++round) {  // the second round on detectors made after the first ran
    std::vector<std::vector<float>> shared(kUsers);
    std::vector<std::thread> users;
    for (std::size_t u = 0; u < kUsers; ++u) {
      users.emplace_back([&, u] {
        // Detectors made from the loaded model build no session of their own; the count after both
        // rounds checks this.
        SileroVad vad = SileroVad::create(*model, 0.3f);
        for (std::size_t i = 0; i < kFrames; ++i) {
          auto p = vad.speech_probability(stretch(u).subspan(i * 480, 480));
          // A failed frame is stored as -1, which can equal no probability, so the failure shows
          // up in the comparison after the join.
          shared[u].push_back(p ? *p : -1.0f);
        }
      });
    }
    for (auto& t : users) t.join();
    for (std::size_t u = 0; u < kUsers; ++u) EXPECT_EQ(shared[u], alone[u]) << "user " << u << ", round " << round;
  }
  EXPECT_EQ(orvane::vad::silero::SileroModel::sessions_built(), built + 1);
}

TEST(SileroVad, RealModelFindsTheSpokenSentences) {
  const auto speech = read_f32(fixture("speech_16k.f32"));
  const auto spans = read_spans(fixture("speech_spans.txt"));
  ASSERT_EQ(spans.size(), 3u);
  SileroVad vad = open_real(0.3f);

  const std::size_t frames = speech.size() / 480;
  std::vector<bool> decision(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    auto r = vad.is_speech(std::span<const float>(speech).subspan(i * 480, 480));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    decision[i] = *r;
  }
  // Centre of frame i in seconds: each frame of 480 samples lasts 0.03 s, so frame 10 is centred
  // at 0.315 s.
  auto frame_time = [](std::size_t i) { return (static_cast<double>(i) + 0.5) * 0.03; };
  // Outside every sentence (with a margin for the network's own lag): silence.
  std::size_t false_speech = 0, outside = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = frame_time(i);
    bool near = false;
    // Near means from 0.1 s before a sentence's start to 0.3 s after its end.
    for (const auto& s : spans) near = near || (t > s.start - 0.1 && t < s.end + 0.3);
    if (!near) {
      ++outside;
      false_speech += decision[i];
    }
  }
  // At least 100 frames (3 s) must lie outside every sentence, so the zero-false-speech check is
  // not vacuous.
  EXPECT_GT(outside, 100u);
  EXPECT_EQ(false_speech, 0u);
  // Inside each sentence most frames are speech (short gaps between words may not be).
  for (const auto& s : spans) {
    std::size_t inside = 0, speech_frames = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = frame_time(i);
      if (t > s.start && t < s.end) {
        ++inside;
        speech_frames += decision[i];
      }
    }
    // More than 70% of the frames strictly inside each span must be speech.
    EXPECT_GT(static_cast<double>(speech_frames), 0.7 * static_cast<double>(inside)) << s.start;
  }
}

}  // namespace
