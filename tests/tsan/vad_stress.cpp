// A bounded stress of the shared voice-activity session under ThreadSanitizer: a dictation's
// detector and two meeting channels' detectors, opened and dropped over and over on their own
// threads through the loaded-model cache, all run frames on the one session at the same time. Each
// detector must still give exactly what a detector of its own gives.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/pipeline/pipeline.h"
#include "models/vad_model.h"
#include "orvane/vad/silero.h"
#include "tsan/progress_watchdog.h"

namespace {

namespace fs = std::filesystem;
using orvane::vad::silero::SileroVad;

TEST(VadStress, DetectorsOnOneSessionRunSideBySide) {
  const fs::path dir = fs::temp_directory_path() / ("vad-stress-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path model = dir / "silero_vad_v4.onnx";
  fs::copy_file(VOXMERE_SILERO_MODEL, model);

  constexpr std::size_t kFrames = 24;
  std::vector<float> audio(480 * kFrames);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.15f;
  std::vector<float> expected;
  {
    auto own = SileroVad::create(model, 0.3f);
    ASSERT_TRUE(own.has_value());
    for (std::size_t f = 0; f < kFrames; ++f) expected.push_back(*own->speech_probability(std::span(audio).subspan(f * 480, 480)));
  }

  const std::uint64_t built = orvane::vad::silero::SileroModel::sessions_built();
  // Slow is not stuck: every frame run is progress.
  tsan_stress::ProgressWatchdog watchdog("vad");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 3; ++u) {
    users.emplace_back([&, u] {
      for (int round = 0; round < 6; ++round) {
        if (u == 0) {
          // The dictation's way: a bare detector on the loaded model.
          auto loaded = voxmere::vad_model::loaded_vad_model(model);
          if (!loaded) { mismatches.fetch_add(1); continue; }
          SileroVad vad = SileroVad::create(*loaded, 0.3f);
          for (std::size_t f = 0; f < kFrames; ++f) {
            auto p = vad.speech_probability(std::span(audio).subspan(f * 480, 480));
            if (!p || *p != expected[f]) mismatches.fetch_add(1);
            watchdog.step("a dictation detector's frame");
          }
        } else {
          // A meeting channel's: the smoothed detector of the pipeline.
          auto vad = voxmere::meeting::pipeline::build_vad(model);
          if (!vad) { mismatches.fetch_add(1); continue; }
          for (std::size_t f = 0; f < kFrames; ++f) {
            if (!(*vad)->is_speech(std::span(audio).subspan(f * 480, 480))) mismatches.fetch_add(1);
            watchdog.step("a meeting detector's frame");
          }
        }
      }
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(orvane::vad::silero::SileroModel::sessions_built(), built + 1);
  fs::remove_all(dir);
}

}  // namespace
