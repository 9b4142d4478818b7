// Costs of the model engine's hot paths without contention: a cache hit (load_model_cached on a
// loaded model) and one admission enter and leave on a free gate.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service/process_start.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "engine/admission.h"
#include "engine/engine.h"
#include "engine/model_cache.h"

namespace {

namespace fs = std::filesystem;
using voxmere::models::ModelId;

fs::path g_models;

// Each iteration asks for the model that main loaded before registering, so the loop times only
// the cached path; it depends on g_models having been set and loaded first.
void cache_hit(benchmark::State& state) {
  for (auto _ : state) {
    auto model = voxmere::engine::load_model_cached(g_models, ModelId::ParakeetV2);
    benchmark::DoNotOptimize(model);
  }
}

void admission_enter_leave(benchmark::State& state) {
  // Gate 0 is used uncontended, and each iteration's permit goes out of scope at the end of its
  // loop body, so an iteration covers one enter and its leave.
  auto& gate = voxmere::engine::MODEL_ADMISSION[0];
  for (auto _ : state) {
    auto permit = gate.enter_with_policy(true, nullptr, false);
    benchmark::DoNotOptimize(permit);
  }
}


}  // namespace

int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  const fs::path work = VOXMERE_BENCH_WORK_DIR;
  g_models = work / "engine-models";
  fs::create_directories(g_models / "parakeet-tdt-0.6b-v2");
  // The four model files are copied over any left from an earlier run, so the folder always holds
  // the current benchmark model.
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(work / "parakeet-bench" / f, g_models / "parakeet-tdt-0.6b-v2" / f,
                  fs::copy_options::overwrite_existing);
  }
  // Loading once here, outside any timing, puts the model in the cache; on failure nothing is
  // registered and the program exits with 1.
  if (auto loaded = voxmere::engine::load_model(g_models, ModelId::ParakeetV2); !loaded) {
    std::fprintf(stderr, "loading the benchmark model failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("cache_hit", cache_hit)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("admission_enter_leave", admission_enter_leave)->Unit(benchmark::kNanosecond);
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Both benchmarks were registered with nanosecond units, so the collected real times print as
  // nanoseconds per iteration.
  std::printf("cache_hit_ns=%.1f\n", reporter.real_time["cache_hit"]);
  std::printf("admission_enter_leave_ns=%.1f\n", reporter.real_time["admission_enter_leave"]);
  return 0;
}
