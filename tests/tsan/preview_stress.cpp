// A bounded stress of the live preview under ThreadSanitizer: a preview worker decoding scripted audio
// on the real generated model while dictation-like entrants keep taking the model back (cancelling
// its steps), a second thread cancels stray controls, and workers are dropped mid-step. It must end,
// every accepted text must be a prefix of the offline text, and the gate must be left free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "engine/parakeet_preview/worker.h"
#include "support/parakeet_script.h"
#include "tsan/progress_watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxmere::engine::MODEL_ADMISSION;
using namespace voxmere::engine::parakeet_preview;
using namespace voxmere::engine::parakeet_preview::worker;
using voxmere::models::ModelId;

fs::path make_model_dir() {
  fs::path dir = fs::temp_directory_path() / ("preview-stress-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, dir / "parakeet-tdt-0.6b-v2" / f);
  }
  return dir;
}

TEST(PreviewStress, CompetingEntrantsCancellationsAndDropsEndCleanly) {
  const fs::path models = make_model_dir();
  // Slow is not stuck: only a stretch without a fed piece, a new text or a dropped worker ends it.
  tsan_stress::ProgressWatchdog watchdog("preview");

  parakeet_script::Script script(64);
  script.tokens(1, {1, 2}).tokens(3, {3, 4}).tokens(12, {9}).tokens(13, {10}).tokens(14, {11, 12});
  script.tokens(30, {13}).tokens(40, {14});
  const std::string full = "Hello, world! How are you? Fine 3.5";

  auto& gate = MODEL_ADMISSION[0];
  std::atomic<bool> stop_entrants{false};
  // Every entrant cancels a running preview step, so on a slow machine (this runs under the thread
  // sanitizer) a contested preview may never finish one; rounds that need its text hold the
  // entrants back once the audio is in.
  std::atomic<bool> hold_entrants{false};
  std::atomic<std::uint64_t> entries{0};
  std::vector<std::thread> entrants;
  for (int i = 0; i < 2; ++i) {
    entrants.emplace_back([&, i] {
      while (!stop_entrants.load()) {
        if (hold_entrants.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        auto permit = gate.enter_with_policy(i == 0, nullptr, false);
        entries.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + i));
        permit.reset();
        // Dictation chunks come every few tens of milliseconds: the preview gets the gaps.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * i));
      }
    });
  }

  std::uint64_t completed_rounds = 0;
  for (int round = 0; round < 4; ++round) {
    std::mutex texts_mutex;
    std::vector<std::string> texts;
    auto sink = std::make_shared<const PreviewSink::element_type>(
        [&](std::uint64_t, const BufferedState&, const std::string& text, double) {
          std::lock_guard lock(texts_mutex);
          texts.push_back(text);
        });
    auto worker = PreviewWorker::create(models, ModelId::ParakeetV2, PreviewWindow{}, std::chrono::steady_clock::now(),
                                        std::nullopt, sink);
    ASSERT_TRUE(worker) << worker.error().message;
    watchdog.step("worker created");
    // Fed in dictation-sized pieces from another thread while the gate is contested.
    std::thread feeder([&] {
      const auto& samples = script.samples();
      for (std::size_t at = 0; at < samples.size(); at += 800) {
        const std::size_t n = std::min<std::size_t>(800, samples.size() - at);
        (*worker)->feed(std::span<const float>(samples).subspan(at, n));
        watchdog.step("audio fed");
        std::this_thread::sleep_for(1ms);
      }
    });
    feeder.join();
    // Odd rounds drop the worker while it works; even ones let it run through first.
    if (round % 2 == 0) {
      hold_entrants.store(true);
      // However long it takes: every new text is progress, and the watchdog ends a worker that
      // stops giving them.
      std::uint64_t seen = 0;
      for (;;) {
        std::uint64_t revision = 0;
        {
          std::lock_guard lock((*worker)->signal()->mutex);
          if ((*worker)->signal()->revision >= 7 || (*worker)->signal()->failure) break;
          revision = (*worker)->signal()->revision;
        }
        if (revision != seen) {
          seen = revision;
          watchdog.step("preview text");
        }
        std::this_thread::sleep_for(5ms);
      }
      hold_entrants.store(false);
    }
    EXPECT_FALSE((*worker)->failure().has_value()) << *(*worker)->failure();
    worker->reset();
    watchdog.step("worker dropped");
    std::lock_guard lock(texts_mutex);
    for (const auto& text : texts) EXPECT_EQ(full.rfind(text, 0), 0u) << text;
    if (round % 2 == 0) {
      EXPECT_FALSE(texts.empty());
      if (!texts.empty()) EXPECT_EQ(texts.back(), full);
    }
    ++completed_rounds;
  }
  stop_entrants.store(true);
  for (auto& t : entrants) t.join();
  EXPECT_EQ(completed_rounds, 4u);
  EXPECT_GT(entries.load(), 0u);
  const auto state = gate.snapshot();
  EXPECT_FALSE(state.occupied);
  EXPECT_EQ(state.waiting, 0u);
  EXPECT_FALSE(state.registered_preview.has_value());
  std::error_code ec;
  fs::remove_all(models, ec);
}

}  // namespace
