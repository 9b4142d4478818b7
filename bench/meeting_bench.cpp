// The meeting channel pipeline: how many seconds of 48 kHz speech one channel gets through per second
// of wall time with the synthetic Parakeet benchmark model and the real Silero detector, the share of
// that time spent outside model inference (resampling, detection, spool, transcript lines, events),
// spool write throughput, and the lag at which a channel whose batches take 1.2 s per second of
// audio starts deferring.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service/process_start.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "meeting/pipeline/pipeline.h"
#include "meeting/spool/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace voxmere::meeting;
using Clock = std::chrono::steady_clock;

// Every benchmark here clears and recreates its own subfolder of this work directory before it
// uses it, so a previous run's files never carry over.
const fs::path kWork = VOXMERE_BENCH_WORK_DIR;
const fs::path kSilero = fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx";

// Reads the whole file as raw native-endian floats. The element count is the byte size divided by
// four, so any trailing partial float is dropped.
std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> v;
  in.seekg(0, std::ios::end);
  v.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Two minutes of the speech recording with pauses, down-mixed, at 48 kHz.
const std::vector<float>& speech_48k() {
  // Built once per process on first use. The fixture script runs only when the stereo file is
  // absent, and a failed script leaves an empty read.
  static std::vector<float> samples = [] {
    const fs::path dir = kWork / "vad";
    if (!fs::exists(dir / "speech_48k_stereo.f32")) {
      const std::string cmd = std::string(VOXMERE_SOURCE_DIR) + "/scripts/fixtures/make_speech_fixture.sh '" +
                              dir.string() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "speech fixture generation failed\n");
    }
    const auto stereo = read_f32(dir / "speech_48k_stereo.f32");
    std::vector<float> mono(stereo.size() / 2);
    // The input is interleaved left/right pairs, and each mono sample is their average.
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    // 120 s at 48 kHz is 5,760,000 samples. A shorter recording is tiled by the modulo below, and
    // an empty one leaves two minutes of silence.
    std::vector<float> out(120u * 48000u, 0.0f);
    if (mono.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = mono[i % mono.size()];
    return out;
  }();
  return samples;
}

// Forwards to the model lease and adds up the time spent in it.
class TimedModel final : public orvane::SpeechModel {
 public:
  explicit TimedModel(const orvane::SpeechModel& inner) : inner_(inner) {}
  orvane::ModelCapabilities capabilities() const override { return inner_.capabilities(); }
  std::uint32_t default_leading_silence_ms() const override { return inner_.default_leading_silence_ms(); }
  orvane::TranscribeResult transcribe_raw(std::span<const float> samples,
                                          const orvane::TranscribeParams& params) const override {
    const auto t0 = Clock::now();
    auto r = inner_.transcribe_raw(samples, params);
    spent += Clock::now() - t0;
    ++calls;
    return r;
  }
  // These are mutable because transcribe_raw is const. pipeline_48k reads them after its run to
  // split wall time into model and non-model parts.
  mutable Clock::duration spent{};
  mutable std::uint64_t calls = 0;

 private:
  // This holds a reference, so the wrapped model must outlive this wrapper, as the local lease
  // does in pipeline_48k.
  const orvane::SpeechModel& inner_;
};

// These are set by main before any benchmark runs, or filled in by the benchmarks and printed by
// main afterwards.
fs::path g_models;
double g_realtime_x = 0, g_non_model_share = 0;
std::uint64_t g_lines = 0, g_model_calls = 0;

// The iteration count is fixed at one, and each iteration rebuilds the detector, transcriber,
// lease, spool and event channel in a freshly emptied folder.
void pipeline_48k(benchmark::State& state) {
  const auto& audio = speech_48k();
  for (auto _ : state) {
    const fs::path dir = kWork / "meeting-recording";
    fs::remove_all(dir);
    fs::create_directories(dir);
    pipeline::ChannelPipelineConfig config{"bench", dir, kSilero, g_models, transcript::Channel::Me,
                                           voxmere::models::ModelId::ParakeetV2};
    auto vad = pipeline::build_vad(kSilero);
    if (!vad) {
      state.SkipWithError(vad.error().message.c_str());
      return;
    }
    orvane::transcriber::vad_chunked::VadChunked transcriber(std::move(*vad), pipeline::transcriber_config());
    auto lease = voxmere::engine::SharedModelHandle::create(g_models, voxmere::models::ModelId::ParakeetV2);
    lease.admission = voxmere::engine::AdmissionClass::Background;
    TimedModel model(lease);
    auto spool = spool::SpoolWriter::create(dir, transcript::Channel::Me);
    auto [events, receiver] = voxmere::util::make_channel<std::string>();
    pipeline::DeferState defer;

    // The clock starts after setup, so detector construction and lease creation are not counted in
    // the throughput.
    const auto t0 = Clock::now();
    // Each batch is one second at 48 kHz. The 120 s of audio gives 120 batches, and a trailing
    // partial second would be skipped.
    for (std::size_t pos = 0; pos + 48000 <= audio.size(); pos += 48000) {
      std::vector<float> batch(audio.begin() + pos, audio.begin() + pos + 48000);
      if (auto ok = pipeline::process_batch(config, batch, 48000, transcriber, model, *spool, events, defer, false);
          !ok) {
        state.SkipWithError(ok.error().message.c_str());
        return;
      }
    }
    (void)pipeline::feed_flush(transcriber, model, defer);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 120 s of audio processed in 10 s of wall time gives 12.0.
    g_realtime_x = static_cast<double>(audio.size()) / 48000.0 / wall;
    // For example, 7 s inside transcribe_raw out of 10 s of wall time gives a share of 0.3.
    g_non_model_share = 1.0 - std::chrono::duration<double>(model.spent).count() / wall;
    g_model_calls = model.calls;
    g_lines = 0;
    while (receiver.try_recv()) ++g_lines;
  }
}

void spool_write_1s(benchmark::State& state) {
  std::vector<float> second(16000);
  // The sample values follow a fixed arithmetic pattern rather than random numbers, so every run
  // writes the same data.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * static_cast<float>((i * 7919) % 2001 - 1000) / 1000.0f;
  const fs::path dir = kWork / "meeting-spool";
  fs::remove_all(dir);
  auto writer = spool::SpoolWriter::create(dir, transcript::Channel::Them);
  std::size_t seconds = 0;
  for (auto _ : state) {
    if (auto ok = writer->write(second); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      break;
    }
    // Keep the disk use bounded: start over every ten minutes.
    if (++seconds % 600 == 0) {
      (void)std::move(*writer).finish();
      fs::remove_all(dir);
      writer = spool::SpoolWriter::create(dir, transcript::Channel::Them);
    }
  }
}

// A channel whose live batches take 1.2 s per second of audio (a deferred one 0.1 s): the batch and
// the lag at which it first defers, and how long the first deferral lasts.
struct DeferralStart {
  // This is 1-based and stays -1 if the channel never defers within the 120 batches.
  int batch = -1;
  // This is the backlog in seconds just before the batch that first deferred.
  float lag = 0;
  int deferred_batches = 0;
};

// This runs outside the benchmark harness, on silence and with an injected clock, so the timing it
// reports comes from the clock alone and not from real inference.
DeferralStart simulate_slow_model() {
  DeferralStart out;
  const fs::path dir = kWork / "meeting-deferral";
  fs::remove_all(dir);
  fs::create_directories(dir);
  pipeline::ChannelPipelineConfig config{"bench", dir, kSilero, g_models, transcript::Channel::Me,
                                         voxmere::models::ModelId::ParakeetV2};
  auto vad = pipeline::build_vad(kSilero);
  if (!vad) return out;
  orvane::transcriber::vad_chunked::VadChunked transcriber(std::move(*vad), pipeline::transcriber_config());
  auto lease = voxmere::engine::SharedModelHandle::create(g_models, voxmere::models::ModelId::ParakeetV2);
  auto spool = spool::SpoolWriter::create(dir, transcript::Channel::Me);
  auto [events, receiver] = voxmere::util::make_channel<std::string>();
  pipeline::DeferState defer;
  int calls = 0;
  const auto epoch = Clock::now();
  // Calls come in pairs. Call 2k returns epoch + 100·k s, and call 2k+1 adds 1200 ms, or 100 ms
  // while deferring. For example, calls 0 to 3 give 0 s, 1.2 s, 100 s and 101.2 s, so a pair of
  // reads spans the simulated batch duration.
  const pipeline::Clock clock = [&] {
    const int n = calls++;
    auto t = epoch + std::chrono::seconds(100) * (n / 2);
    if (n % 2 == 1) t += defer.deferring ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1200);
    return t;
  };
  // Each batch is one second at 16 kHz.
  const std::vector<float> silence(16000, 0.0f);
  for (int i = 0; i < 120; ++i) {
    // This is read before the batch, so the recorded lag is the one that led to the first
    // deferral.
    const float lag_before = defer.backlog_secs;
    std::vector<float> batch = silence;
    if (!pipeline::process_batch(config, batch, 16000, transcriber, lease, *spool, events, defer, false, clock)) break;
    if (defer.deferring && out.batch < 0) {
      out.batch = i + 1;
      out.lag = lag_before;
    }
    if (out.batch > 0 && defer.deferring) ++out.deferred_batches;
    // Stops at the first batch after the first deferral ends, so deferred_batches counts only that
    // first stretch.
    if (out.batch > 0 && !defer.deferring) break;
  }
  return out;
}

}  // namespace

// The model files are copied into a folder named after the model, and loaded once before
// registration. A load failure ends the run before any benchmark starts.
int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  g_models = kWork / "meeting-models";
  fs::create_directories(g_models / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(kWork / "parakeet-bench" / f, g_models / "parakeet-tdt-0.6b-v2" / f,
                  fs::copy_options::overwrite_existing);
  }
  if (auto loaded = voxmere::engine::load_model(g_models, voxmere::models::ModelId::ParakeetV2); !loaded) {
    std::fprintf(stderr, "loading the benchmark model failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  // Each iteration already pushes two minutes of audio through the pipeline, so one is enough.
  benchmark::RegisterBenchmark("pipeline_48k_2min", pipeline_48k)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("spool_write_1s", spool_write_1s)->Unit(benchmark::kMicrosecond);
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // This runs after Shutdown, so its figures come from the simulated clock and not from the
  // harness.
  const DeferralStart deferral = simulate_slow_model();

  std::printf("pipeline_realtime_x=%.1f\n", g_realtime_x);
  std::printf("pipeline_non_model_share=%.3f\n", g_non_model_share);
  std::printf("pipeline_model_calls=%llu\n", static_cast<unsigned long long>(g_model_calls));
  std::printf("pipeline_lines=%llu\n", static_cast<unsigned long long>(g_lines));
  const double write_us = reporter.real_time["spool_write_1s"];
  // Each timed write is 16000 samples. For example, 200 µs per write gives 80,000,000 samples/s,
  // which is 5000× real time.
  const double per_sec = write_us > 0 ? 16000.0 / (write_us * 1e-6) : 0.0;
  std::printf("spool_write_samples_per_sec=%.0f\n", per_sec);
  std::printf("spool_write_realtime_x=%.0f\n", per_sec / 16000.0);
  std::printf("spool_write_1s_us=%.1f\n", write_us);
  std::printf("deferral_start_batch=%d\n", deferral.batch);
  std::printf("deferral_start_lag_s=%.3f\n", deferral.lag);
  std::printf("deferral_first_batches=%d\n", deferral.deferred_batches);
  // Removes the scratch folders. The copied models under meeting-models stay for the next run.
  fs::remove_all(kWork / "meeting-recording");
  fs::remove_all(kWork / "meeting-spool");
  fs::remove_all(kWork / "meeting-deferral");
  return 0;
}
