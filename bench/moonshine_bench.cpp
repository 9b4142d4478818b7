// What the Moonshine binding costs on top of the runtime, per second of streamed audio, measured on
// the tests' stand-in runtime. Three runs stream the same 10 s of audio in 8000-sample pieces and read
// the partial text after each piece:
//   standin_direct  the runtime's entry points called straight (the runtime's own time);
//   binding         the binding's stream operations (calls, status checks, transcript copies);
//   native_stream   a NativeStream (admission gate, model lock, piece buffer, timing lines).
// Standard error goes to /dev/null during the runs, so the timing lines cost their write only. The
// figures are medians of seven repetitions (the machine may be shared).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "engine/model_cache.h"
#include "engine/moonshine.h"
#include "engine/native_stream.h"

namespace {

namespace fs = std::filesystem;
using voxmere::engine::moonshine::MoonshineTranscriber;
namespace streaming = voxmere::engine::moonshine::streaming;

constexpr std::size_t kPiece = 8000;
constexpr std::size_t kPieces = 20;  // 10 s at 16 kHz
constexpr double kAudioSeconds = static_cast<double>(kPiece * kPieces) / 16000.0;

fs::path g_models;
MoonshineTranscriber* g_partial = nullptr;  // the cached model's instance with partial text
std::vector<float> g_audio;

// Speech-like levels so that every piece yields a word and the transcript grows as it would.
std::vector<float> make_audio() {
  std::vector<float> out(kPiece * kPieces);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.4f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.2f;
  return out;
}

void standin_direct(benchmark::State& state) {
  const auto& api = g_partial->api();
  const std::int32_t handle = g_partial->handle();
  for (auto _ : state) {
    const std::int32_t stream = api.moonshine_create_stream(handle, 0);
    api.moonshine_start_stream(handle, stream);
    moonshine_transcript_t* transcript = nullptr;
    for (std::size_t p = 0; p < kPieces; ++p) {
      api.moonshine_transcribe_add_audio_to_stream(handle, stream, g_audio.data() + p * kPiece, kPiece, 16000, 0);
      api.moonshine_transcribe_stream(handle, stream, 0, &transcript);
      benchmark::DoNotOptimize(transcript);
    }
    api.moonshine_stop_stream(handle, stream);
    api.moonshine_transcribe_stream(handle, stream, 0, &transcript);
    benchmark::DoNotOptimize(transcript);
    api.moonshine_free_stream(handle, stream);
  }
}

void binding(benchmark::State& state) {
  for (auto _ : state) {
    auto stream = streaming::create_stream(*g_partial);
    streaming::TemporaryStream guard(*g_partial, *stream);
    for (std::size_t p = 0; p < kPieces; ++p) {
      (void)streaming::add_stream_audio(*g_partial, *stream, std::span<const float>(g_audio).subspan(p * kPiece, kPiece));
      auto text = streaming::update_stream_result(*g_partial, *stream, false);
      benchmark::DoNotOptimize(text);
    }
    auto text = streaming::update_stream_result(*g_partial, *stream, true);
    benchmark::DoNotOptimize(text);
  }
}

void native_stream(benchmark::State& state) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    auto stream = voxmere::engine::native_stream::NativeStream::with_partials(g_models, cancel, true);
    // Fed as the dictation worker does, 50 ms of audio at a time.
    for (std::size_t at = 0; at < g_audio.size(); at += 800) {
      auto text = stream->feed(std::span<const float>(g_audio).subspan(at, 800), false);
      benchmark::DoNotOptimize(text);
    }
    auto text = stream->feed({}, true);
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string_view(VOXMERE_STANDIN_LIB).empty()) {
    std::fprintf(stderr, "the stand-in runtime is built with the tests (VOXMERE_BUILD_TESTS=ON)\n");
    return 1;
  }
  setenv("MOONSHINE_DYLIB_PATH", VOXMERE_STANDIN_LIB, 1);
  unsetenv("MOONSHINE_STANDIN_TRACE");
  unsetenv("MOONSHINE_STANDIN_FAIL");
  g_models = fs::path(VOXMERE_BENCH_WORK_DIR) / "moonshine-models";
  const fs::path dir = g_models / "moonshine-tiny-en";
  fs::create_directories(dir);
  // The stand-in only looks for the files; the cache entry is made here, so no digest is checked.
  for (const char* f : {"encoder_model.ort", "decoder_model_merged.ort", "tokenizer.bin"}) std::ofstream(dir / f);
  auto loaded = MoonshineTranscriber::load_with_partials(dir, false);
  if (!loaded) {
    std::fprintf(stderr, "loading the stand-in failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  g_partial = (*loaded)->stream_decoder(true).value();
  {
    auto& cell = voxmere::engine::MODEL_CACHE;
    std::lock_guard lock(cell.mutex);
    cell.cache.entries.push_back({std::chrono::steady_clock::now(),
                                  std::make_shared<voxmere::engine::LockedModel>(std::move(*loaded)),
                                  voxmere::models::ModelId::MoonshineTinyEn});
    cell.cache.interactive = voxmere::models::ModelId::MoonshineTinyEn;
  }
  g_audio = make_audio();

  benchmark::RegisterBenchmark("standin_direct", standin_direct)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("binding", binding)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("native_stream", native_stream)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(null);
  ::close(saved);
  benchmark::Shutdown();

  const double direct = reporter.real_time["standin_direct/repeats:7_median"] / kAudioSeconds;
  const double bound = reporter.real_time["binding/repeats:7_median"] / kAudioSeconds;
  const double stream = reporter.real_time["native_stream/repeats:7_median"] / kAudioSeconds;
  std::printf("standin_us_per_audio_s=%.2f\n", direct);
  std::printf("binding_us_per_audio_s=%.2f\n", bound);
  std::printf("native_stream_us_per_audio_s=%.2f\n", stream);
  std::printf("binding_overhead_us_per_audio_s=%.2f\n", bound - direct);
  std::printf("native_stream_overhead_us_per_audio_s=%.2f\n", stream - direct);
  // Shares of each path's time that are not the runtime's own.
  std::printf("binding_share=%.3f\n", bound > 0 ? (bound - direct) / bound : 0.0);
  std::printf("native_stream_share=%.3f\n", stream > 0 ? (stream - direct) / stream : 0.0);
  return 0;
}
