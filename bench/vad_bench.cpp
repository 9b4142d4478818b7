// Voice activity on the real Silero VAD v4 network: frames per second of SileroVad::is_speech, and
// the real-time factor of detection plus chunking (smoothed detector, meeting settings, a model that
// returns at once) over ten minutes of speech with pauses.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service/process_start.h"

#include "orvane/transcriber/vad_chunked.h"
#include "orvane/vad/silero.h"
#include "orvane/vad/smoothed.h"

namespace {

const std::string kModel = std::string(VOXMERE_THIRD_PARTY_DIR) + "/models/silero_vad.onnx";

// Loaded once, on the first call, from raw float32 samples: the count is the file size ÷ 4. If the
// file is missing, the fixture script is run first; a failed script is only reported.
const std::vector<float>& speech() {
  static std::vector<float> samples = [] {
    const std::string dir = std::string(VOXMERE_BENCH_WORK_DIR) + "/vad";
    const std::string file = dir + "/speech_16k.f32";
    if (!std::filesystem::exists(file)) {
      const std::string cmd = std::string(VOXMERE_SOURCE_DIR) + "/scripts/fixtures/make_speech_fixture.sh '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "speech fixture generation failed\n");
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<float> v;
    in.seekg(0, std::ios::end);
    v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
  }();
  return samples;
}

// A speech model that answers "x" at once, so the chunking time leaves out recognition.
class NullModel final : public orvane::SpeechModel {
 public:
  orvane::ModelCapabilities capabilities() const override { return {}; }
  std::uint32_t default_leading_silence_ms() const override { return 0; }
  orvane::TranscribeResult transcribe_raw(std::span<const float>, const orvane::TranscribeParams&) const override {
    return orvane::TranscriptionResult{"x", std::nullopt};
  }
};

// These globals carry the chunking results out to main, which reads only rates from the reporter
// for the other benchmark.
double g_rtf = 0;
std::uint64_t g_chunks = 0;

void BM_is_speech(benchmark::State& state) {
  auto vad = orvane::vad::silero::SileroVad::create(kModel, 0.3f);
  if (!vad) {
    state.SkipWithError(vad.error().to_string().c_str());
    return;
  }
  const auto& audio = speech();
  // 480 samples is 30 ms at 16 kHz. The index wraps, so calls cycle through the fixture's whole
  // frames.
  const std::size_t frames = audio.size() / 480;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = vad->is_speech(std::span(audio).subspan((i++ % frames) * 480, 480));
    benchmark::DoNotOptimize(r);
  }
  // Counts one item per call, so items_per_second is frames per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // frames
}

void BM_chunking_10min(benchmark::State& state) {
  const auto& base = speech();
  std::vector<float> audio;
  while (audio.size() < 600u * 16000u) audio.insert(audio.end(), base.begin(), base.end());
  audio.resize(600u * 16000u);
  NullModel model;
  for (auto _ : state) {
    // The detector is built inside the loop, so each pass starts from fresh state. t0 is taken
    // after the build, so g_rtf leaves out creation, while the benchmark's own time includes it.
    auto silero = orvane::vad::silero::SileroVad::create(kModel, 0.3f);
    if (!silero) {
      state.SkipWithError(silero.error().to_string().c_str());
      return;
    }
    orvane::transcriber::vad_chunked::VadChunkedConfig config;
    config.smart_split = true;
    config.search_window_secs = 2.0f;
    config.max_chunk_secs = 60.0f;
    orvane::transcriber::vad_chunked::VadChunked chunker(
        std::make_unique<orvane::vad::SmoothedVad>(
            std::make_unique<orvane::vad::silero::SileroVad>(std::move(*silero)), 2, 15, 15),
        config);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t chunks = 0;
    // Feeds one-second pieces. chunks counts only what feed returns; finish's output is not added.
    for (std::size_t pos = 0; pos < audio.size(); pos += 16000) {
      chunks += chunker.feed(model, std::span(audio).subspan(pos, 16000))->size();
    }
    auto done = chunker.finish(model);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 6 s spent on the 600 s of audio gives 0.01.
    g_rtf = secs / 600.0;
    g_chunks = chunks;
    benchmark::DoNotOptimize(done);
  }
}


}  // namespace

BENCHMARK(BM_is_speech);
// Runs a single iteration, so g_rtf and g_chunks come from exactly one pass.
BENCHMARK(BM_chunking_10min)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double frames_per_sec = reporter.items_per_second["BM_is_speech"];
  std::printf("silero_is_speech_frames_per_sec=%.0f\n", frames_per_sec);
  // Each frame covers 30 ms, so frames per second × 0.03 is seconds of audio per second. For
  // example, 1000 frames/s is 30× real time.
  std::printf("silero_is_speech_realtime_x=%.1f\n", frames_per_sec * 0.03);
  std::printf("vad_chunking_10min_rtf=%.4f\n", g_rtf);
  std::printf("vad_chunking_10min_chunks=%llu\n", static_cast<unsigned long long>(g_chunks));
  benchmark::Shutdown();
  return 0;
}
