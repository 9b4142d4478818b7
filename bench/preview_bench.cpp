// The live preview on the synthetic Parakeet model with realistic work per step, fed in real time
// as a dictation feeds it (800 samples every 50 ms):
// - word_to_partial_ms: from the moment the audio of a word's frame has been fed to the first preview
//   text that holds the word (median and p95; includes the look-ahead the window needs);
// - model_wait_ms: how long a dictation chunk waits for the model gate, with a preview running beside
//   it and without (median, p95, max).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service/process_start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/admission.h"
#include "engine/engine.h"
#include "engine/model_cache.h"
#include "engine/parakeet_preview/worker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace voxmere::engine::parakeet_preview;
using namespace voxmere::engine::parakeet_preview::worker;
using voxmere::models::ModelId;

constexpr std::size_t kFrame = 1280;
constexpr std::size_t kSeconds = 20;
constexpr std::size_t kFrames = kSeconds * 16000 / kFrame;

std::vector<float> scripted_audio() {
  std::vector<float> samples(kSeconds * 16000, 0.0f);
  for (std::size_t f = 2; f < kFrames; f += 4) {
    float* frame = samples.data() + f * kFrame;
    frame[0] = 1.0f;
    frame[1] = static_cast<float>(20 + f % 900);
    frame[33] = static_cast<float>(f + 1);
  }
  return samples;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Run {
  std::vector<double> word_latency_ms;
  std::vector<double> gate_wait_ms;
};

// Feeds the audio in real time; a second thread enters the model gate as a dictation chunk would,
// every 400 ms, holding it for 60 ms.
Run run(const fs::path& models, bool with_preview) {
  const std::vector<float> audio = scripted_audio();
  std::vector<Clock::time_point> fed_at(kFrames);
  std::mutex mutex;
  Run result;
  std::size_t seen_tokens = 0;
  auto sink = std::make_shared<const PreviewSink::element_type>(
      [&](std::uint64_t, const BufferedState& state, const std::string&, double) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        for (; seen_tokens < state.token_frames.size(); ++seen_tokens) {
          const auto frame = state.token_frames[seen_tokens];
          result.word_latency_ms.push_back(std::chrono::duration<double, std::milli>(now - fed_at[frame]).count());
        }
      });
  std::unique_ptr<PreviewWorker> worker;
  if (with_preview) {
    auto created = PreviewWorker::create(models, ModelId::ParakeetV2, PreviewWindow{}, Clock::now(), std::nullopt, sink);
    if (!created) {
      std::fprintf(stderr, "preview: %s\n", created.error().message.c_str());
      std::exit(1);
    }
    worker = std::move(*created);
  }
  std::atomic<bool> done{false};
  std::thread dictation([&] {
    auto& gate = voxmere::engine::MODEL_ADMISSION[0];
    while (!done.load()) {
      std::this_thread::sleep_for(400ms);
      auto permit = gate.enter_with_policy(true, nullptr, false);
      {
        std::lock_guard lock(mutex);
        result.gate_wait_ms.push_back(std::chrono::duration<double, std::milli>(permit->waited()).count());
      }
      std::this_thread::sleep_for(60ms);
    }
  });
  auto next = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 800) {
    std::this_thread::sleep_until(next);
    next += 50ms;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      for (std::size_t f = at / kFrame; f < std::min(kFrames, (at + 800) / kFrame); ++f) fed_at[f] = now;
    }
    if (worker) worker->feed(std::span<const float>(audio).subspan(at, 800));
  }
  std::this_thread::sleep_for(1500ms);
  done.store(true);
  dictation.join();
  worker.reset();
  return result;
}

void preview_realtime(benchmark::State& state, const fs::path& models) {
  for (auto _ : state) {
    Run with = run(models, true);
    Run without = run(models, false);
    std::printf("word_to_partial_ms_median=%.1f\nword_to_partial_ms_p95=%.1f\nwords_previewed=%zu\n",
                percentile(with.word_latency_ms, 0.5), percentile(with.word_latency_ms, 0.95),
                with.word_latency_ms.size());
    std::printf("model_wait_ms_with_preview_median=%.3f\nmodel_wait_ms_with_preview_p95=%.3f\n"
                "model_wait_ms_with_preview_max=%.3f\n",
                percentile(with.gate_wait_ms, 0.5), percentile(with.gate_wait_ms, 0.95),
                percentile(with.gate_wait_ms, 1.0));
    std::printf("model_wait_ms_without_preview_median=%.3f\nmodel_wait_ms_without_preview_p95=%.3f\n"
                "model_wait_ms_without_preview_max=%.3f\n",
                percentile(without.gate_wait_ms, 0.5), percentile(without.gate_wait_ms, 0.95),
                percentile(without.gate_wait_ms, 1.0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  const fs::path work = VOXMERE_BENCH_WORK_DIR;
  const fs::path models = work / "preview-models";
  fs::create_directories(models / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(work / "parakeet-bench" / f, models / "parakeet-tdt-0.6b-v2" / f, fs::copy_options::overwrite_existing);
  }
  if (auto loaded = voxmere::engine::load_model(models, ModelId::ParakeetV2); !loaded) {
    std::fprintf(stderr, "loading the benchmark model failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("preview_realtime", preview_realtime, models)->Iterations(1)->Unit(benchmark::kMillisecond);
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
