// A bounded stress of the model engine under ThreadSanitizer: dictation, live-meeting and deferred
// inference, previews, cancellations, loads, unloads, interactive switches and eviction rounds all at
// once on the process-wide cache and gates. It must finish (no deadlock) with every gate left free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "tsan/progress_watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxmere::engine::AdmissionClass;
using voxmere::engine::BACKGROUND_ADMISSION;
using voxmere::engine::MODEL_ADMISSION;
using voxmere::engine::MODEL_CACHE;
using voxmere::engine::SharedModelHandle;
using voxmere::engine::admission::INTERACTIVE_SESSIONS;
using voxmere::engine::admission::PreviewRegistration;
using voxmere::models::ModelId;

class Preview : public PreviewRegistration {
 public:
  void cancel() override { flag.store(true); }
  bool cancelled() const override { return flag.load(); }
  std::atomic<bool> flag{false};
};

fs::path make_model_dir() {
  fs::path dir = fs::temp_directory_path() / ("engine-stress-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* model : {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3"}) {
    fs::create_directories(dir / model);
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, dir / model / f);
    }
  }
  return dir;
}

TEST(EngineStress, MixedClassesFinishAndLeaveTheGatesFree) {
  const fs::path models = make_model_dir();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // A deadlock shows as a hang: every pass of every thread is progress, so a slow machine only makes
  // the last passes (an inference begun before the deadline) take longer.
  tsan_stress::ProgressWatchdog watchdog("engine");

  std::atomic<std::uint64_t> runs{0};
  std::vector<std::thread> threads;
  auto until_deadline = [&](auto body) {
    return [&, body]() mutable {
      std::minstd_rand rng(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
      while (std::chrono::steady_clock::now() < deadline) {
        body(rng);
        watchdog.step("a pass of a stress thread");
      }
      watchdog.step("a stress thread ended");
    };
  };
  const std::vector<float> samples(1600, 0.0f);

  // Dictation chunks (some cancelled), live meeting chunks and deferred re-transcription on one
  // real model. Real inference is slow under the sanitizer, so the other gates get the short entries.
  for (AdmissionClass admission : {AdmissionClass::Interactive, AdmissionClass::Background, AdmissionClass::Deferred}) {
    threads.emplace_back(until_deadline([&, admission](std::minstd_rand& rng) {
      auto handle = SharedModelHandle::create(models, ModelId::ParakeetV2);
      handle.admission = admission;
      if (admission == AdmissionClass::Interactive) {
        handle.cancel = std::make_shared<std::atomic<bool>>(rng() % 4 == 0);
        INTERACTIVE_SESSIONS.fetch_add(1);
      }
      auto copy = handle;
      (void)copy.transcribe_raw(samples, {});
      runs.fetch_add(1);
      // Dictations come and go and meeting batches arrive now and then: others get turns in between.
      if (admission == AdmissionClass::Interactive) INTERACTIVE_SESSIONS.fetch_sub(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
    }));
  }
  // Handles of every class on the model whose load fails at once (nothing installed): many quick
  // passes through the real gates and the cache.
  std::atomic<std::uint64_t> failed_loads{0};
  threads.emplace_back(until_deadline([&](std::minstd_rand& rng) {
    auto handle = SharedModelHandle::create(models, ModelId::MoonshineTinyEn);
    handle.admission = static_cast<AdmissionClass>(rng() % 3);
    if (!handle.transcribe_raw(samples, {})) failed_loads.fetch_add(1);
  }));
  // Many short entries of every kind on the same gates, in the order inference takes them.
  std::atomic<std::uint64_t> entries{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back(until_deadline([&](std::minstd_rand& rng) {
      // Interactive entrants, background entrants of the model gate alone (as a preload is), and now
      // and then one that passes the background gate first (as meeting work does).
      auto cls = static_cast<AdmissionClass>(rng() % 3);
      bool through_background = cls != AdmissionClass::Interactive && rng() % 4 == 0;
      auto& gate = MODEL_ADMISSION[1 + rng() % 2];
      std::optional<voxmere::engine::admission::Permit> background;
      if (through_background) {
        background = BACKGROUND_ADMISSION.enter_with_policy(false, nullptr, cls == AdmissionClass::Deferred);
      }
      std::atomic<bool> cancel{rng() % 8 == 0};
      auto permit = gate.enter_with_policy(cls == AdmissionClass::Interactive, rng() % 2 ? &cancel : nullptr, false);
      if (permit) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
      entries.fetch_add(1);
    }));
  }
  // A live preview on each model, cancelled by whoever arrives.
  for (ModelId id : {ModelId::ParakeetV2, ModelId::ParakeetV3}) {
    threads.emplace_back(until_deadline([&, id](std::minstd_rand&) {
      auto& gate = MODEL_ADMISSION[static_cast<std::size_t>(id)];
      auto control = std::make_shared<Preview>();
      for (int stage = 0; stage < 4; ++stage) {
        auto permit = gate.enter_preview(control);
        if (!permit) break;
        std::this_thread::sleep_for(200us);
      }
      gate.forget_preview(control);
    }));
  }
  // Preloads, deletions, dictation model switches and eviction rounds with a clock far ahead.
  threads.emplace_back(until_deadline([&](std::minstd_rand& rng) {
    ModelId id = rng() % 2 ? ModelId::ParakeetV2 : ModelId::ParakeetV3;
    switch (rng() % 4) {
      case 0:
        (void)voxmere::engine::load_model(models, id);
        break;
      case 1:
        (void)voxmere::engine::unload_model(id);
        break;
      case 2:
        voxmere::engine::set_interactive_model(id);
        break;
      default: {
        std::lock_guard lock(MODEL_CACHE.mutex);
        MODEL_CACHE.cache.evict_idle(std::chrono::steady_clock::now() + 1h);
      }
    }
    std::this_thread::sleep_for(200ms);
  }));

  for (auto& t : threads) t.join();

  EXPECT_GT(runs.load(), 0u);
  EXPECT_GT(entries.load(), 0u);
  EXPECT_GT(failed_loads.load(), 0u);
  std::printf("engine stress: %llu inference calls, %llu failed loads, %llu gate entries\n",
              static_cast<unsigned long long>(runs.load()), static_cast<unsigned long long>(failed_loads.load()),
              static_cast<unsigned long long>(entries.load()));
  for (auto* gate : {&MODEL_ADMISSION[0], &MODEL_ADMISSION[1], &BACKGROUND_ADMISSION}) {
    auto s = gate->snapshot();
    EXPECT_FALSE(s.occupied);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.interactive_waiting, 0u);
  }
  EXPECT_EQ(INTERACTIVE_SESSIONS.load(), 0u);
  std::error_code ec;
  fs::remove_all(models, ec);
}

}  // namespace
