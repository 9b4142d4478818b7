// Transcribes 60 s of audio through a synthetic Parakeet model with realistic work per step and
// reports how much time the library adds to the time spent inside ONNX Runtime Run calls, the peak
// memory, and the allocations per decoder step beyond those of the runtime.
//
// Figures: total_ms, ort_run_ms, ratio (total / ort), overhead_pct, decoder_steps, peak_rss_mb,
// ort_allocs_per_run, allocs_per_step (all threads, runtime included), outside_run_allocs_per_utterance and
// outside_run_allocs_per_step (this thread, outside Run).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service/process_start.h"
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "orvane/onnx/parakeet.h"

namespace {

std::atomic<std::uint64_t> allocations{0};
// Allocations on the decoding thread while it is not inside a Run call: the library's own (and those
// of runtime API calls outside Run).
thread_local bool decoding_thread = false;
std::atomic<std::uint64_t> outside_run_allocations{0};

constexpr std::size_t FRAME = 1280;
constexpr std::size_t SECONDS = 60;
constexpr std::size_t FRAMES = SECONDS * 16000 / FRAME;  // 750 encoder frames

// Speech-like script: one or two word pieces about every third frame (about 3 tokens per second).
std::vector<float> scripted_audio() {
  std::vector<float> samples(SECONDS * 16000, 0.0f);
  for (std::size_t f = 1; f < FRAMES; f += 3) {
    float* frame = samples.data() + f * FRAME;
    const bool two = f % 2 == 0;
    frame[0] = two ? 2.0f : 1.0f;
    frame[1] = static_cast<float>(20 + f % 900);
    frame[2] = static_cast<float>(21 + f % 900);
    frame[33] = static_cast<float>(f + 1);
  }
  return samples;
}

struct Figures {
  double total_ms = 0;
  double ort_ms = 0;
  std::uint64_t runs = 0;
  std::uint64_t allocs = 0;
  std::uint64_t outside_allocs = 0;
  std::uint64_t iterations = 0;
};

orvane::onnx::parakeet::ParakeetModel* model = nullptr;
std::vector<float> audio;
Figures figures;
double shape_query_allocs = 0;

void BM_Transcribe60s(benchmark::State& state) {
  auto& stats = orvane::onnx::session::thread_run_stats();
  for (auto _ : state) {
    const auto runs_before = stats.calls;
    const auto ns_before = stats.nanoseconds;
    const auto allocs_before = allocations.load();
    const auto outside_before = outside_run_allocations.load();
    decoding_thread = true;
    const auto start = std::chrono::steady_clock::now();
    auto result = model->transcribe_raw(audio, {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    decoding_thread = false;
    benchmark::DoNotOptimize(result);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    figures.total_ms += std::chrono::duration<double, std::milli>(elapsed).count();
    figures.ort_ms += static_cast<double>(stats.nanoseconds - ns_before) / 1e6;
    figures.runs += stats.calls - runs_before;
    figures.allocs += allocations.load() - allocs_before;
    figures.outside_allocs += outside_run_allocations.load() - outside_before;
    figures.iterations += 1;
  }
}

// The runtime's own allocations for one decoder-joint run, measured on bare Run calls.
double ort_allocs_per_run() {
  using namespace orvane::onnx;
  const auto& decoder = model->decoder_joint();
  auto state = model->create_decoder_state();
  if (!state) return -1;
  std::vector<float> frame(1024, 0.0f);
  std::int32_t target[] = {model->blank_id()};
  std::int32_t length[] = {1};
  const std::int64_t frame_shape[] = {1, 1024, 1};
  const std::int64_t target_shape[] = {1, 1};
  const std::int64_t length_shape[] = {1};
  auto f = tensor_over<float>(std::span<const float>(frame), frame_shape);
  auto t = tensor_over<std::int32_t>(std::span<const std::int32_t>(target), target_shape);
  auto l = tensor_over<std::int32_t>(std::span<const std::int32_t>(length), length_shape);
  auto s1 = tensor_over<float>(std::span<const float>(state->state_1.data), state->state_1.shape);
  auto s2 = tensor_over<float>(std::span<const float>(state->state_2.data), state->state_2.shape);
  if (!f || !t || !l || !s1 || !s2) return -1;
  const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const OrtValue* inputs[] = {f->get(), t->get(), l->get(), s1->get(), s2->get()};
  session::RunOutputs outputs;
  constexpr int RUNS = 200;
  for (int i = 0; i < 10; ++i) (void)decoder.run(names, inputs, outputs);
  const auto before = allocations.load();
  for (int i = 0; i < RUNS; ++i) (void)decoder.run(names, inputs, outputs);
  const double per_run = static_cast<double>(allocations.load() - before) / RUNS;
  // The runtime's allocations for one output's type-and-shape query (three per decoder step).
  const auto query_before = allocations.load();
  for (int i = 0; i < RUNS; ++i) benchmark::DoNotOptimize(read_tensor<float>(outputs.at(0)));
  shape_query_allocs = static_cast<double>(allocations.load() - query_before) / RUNS;
  return per_run;
}

}  // namespace

// Counting replacements of the global allocator; g++ cannot see that they pair with each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (decoding_thread && orvane::onnx::session::thread_run_stats().inside == 0) {
    outside_run_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  const std::string dir = std::string(VOXMERE_BENCH_WORK_DIR) + "/parakeet-bench";
  auto loaded = orvane::onnx::parakeet::ParakeetModel::load(dir);
  if (!loaded) {
    std::fprintf(stderr, "failed to load %s: %s\n", dir.c_str(), loaded.error().to_string().c_str());
    return 1;
  }
  model = &*loaded;
  audio = scripted_audio();
  if (auto warm = model->transcribe_raw(audio, {}); !warm) {
    std::fprintf(stderr, "warm-up failed: %s\n", warm.error().to_string().c_str());
    return 1;
  }

  initialize_benchmarks(&argc, argv);
  benchmark::RegisterBenchmark("parakeet/transcribe_60s", BM_Transcribe60s)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.iterations == 0) return 1;

  const double n = static_cast<double>(figures.iterations);
  const double total = figures.total_ms / n;
  const double ort = figures.ort_ms / n;
  const double steps = static_cast<double>(figures.runs) / n - 2.0;  // minus preprocessor and encoder
  const double allocs_per_step = static_cast<double>(figures.allocs) / n / steps;
  const double ort_allocs = ort_allocs_per_run();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("total_ms=%.3f\n", total);
  std::printf("ort_run_ms=%.3f\n", ort);
  std::printf("ratio=%.4f\n", total / ort);
  std::printf("overhead_pct=%.3f\n", (total - ort) / ort * 100.0);
  std::printf("decoder_steps=%.0f\n", steps);
  std::printf("peak_rss_mb=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("ort_allocs_per_run=%.2f\n", ort_allocs);
  std::printf("allocs_per_step=%.2f\n", allocs_per_step);
  // Allocations outside Run per utterance and per step: a constant per utterance (buffers, results),
  // nothing that grows with the steps.
  std::printf("outside_run_allocs_per_utterance=%.1f\n", static_cast<double>(figures.outside_allocs) / n);
  const double outside_per_step = static_cast<double>(figures.outside_allocs) / n / steps;
  std::printf("outside_run_allocs_per_step=%.4f\n", outside_per_step);
  std::printf("ort_shape_query_allocs=%.2f\n", shape_query_allocs);
  std::printf("library_allocs_per_step=%.4f\n", outside_per_step - 3.0 * shape_query_allocs);
  return 0;
}
