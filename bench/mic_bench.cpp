// Microphone capture on a private PulseAudio server (scripts/audio-up.sh, started and stopped here):
// CPU time per second of captured audio for a 48 kHz stereo capture (delivery and down-mix), beside
// `parecord --raw` of the same source in the same run; and the latency from a sample entering the
// virtual microphone's feed to its arrival in the capture buffer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "audio/audio.h"
#include "bench_pulse.h"
#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCaptureSeconds = 5.0;
constexpr int kLatencyProbes = 40;


double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

using bench_pulse::g_dir;
using bench_pulse::run;
using bench_pulse::server_down;
using bench_pulse::spawn;

bool server_up() { return bench_pulse::server_up("/tmp/voxmere-bench-pulse.XXXXXX", "/dev/urandom"); }

double g_ours_cpu_per_s = -1, g_ours_captured_s = 0, g_parecord_cpu_per_s = -1;
std::vector<double> g_latency_ms;

void BM_CaptureCpuStereo48k(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = std::make_shared<voxmere::audio::SharedSampleBuffer>();
    auto started = voxmere::audio::start_capture("Bench_Mic", buffer);
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    // A freshly loaded null sink renders its first block late: wait for data, then measure.
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(buffer->mutex);
      if (!buffer->samples.empty()) break;
    }
    std::this_thread::sleep_for(300ms);
    std::size_t before;
    { std::lock_guard lock(buffer->mutex); before = buffer->samples.size(); }
    double cpu0 = self_cpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds));
    double cpu1 = self_cpu();
    auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t after;
    { std::lock_guard lock(buffer->mutex); after = buffer->samples.size(); }
    started->handle.stop();
    g_ours_captured_s = static_cast<double>(after - before) / 48000.0;
    g_ours_cpu_per_s = g_ours_captured_s > 0 ? (cpu1 - cpu0) / g_ours_captured_s : -1;
    state.SetIterationTime(wall);
  }
}

void BM_ParecordCpuStereo48k(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = spawn({"parecord", "-d", "benchmic", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                       "--latency-msec=20", "/dev/null"});
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds + 0.5));
    kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Its start-up counts too; spread over the whole run.
    g_parecord_cpu_per_s = cpu_seconds(usage) / wall;
    state.SetIterationTime(wall);
  }
}

// Plays 5 ms blocks of silence into the virtual microphone's feed and, now and then, a block of full
// scale; the time from handing that block to the server until the capture buffer holds it.
void BM_MicLatency(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = std::make_shared<voxmere::audio::SharedSampleBuffer>();
    auto started = voxmere::audio::start_capture("Virtual_Microphone", buffer);
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* play = pa_simple_new(nullptr, "voxmere-bench", PA_STREAM_PLAYBACK, "micfeed", "probe", &spec, nullptr,
                                    &attr, &error);
    if (!play) {
      state.SkipWithError(pa_strerror(error));
      return;
    }
    std::array<std::int16_t, 240> silence{};
    std::array<std::int16_t, 240> loud;
    loud.fill(30000);
    auto start = Clock::now();
    for (int i = 0; i < 40; ++i) pa_simple_write(play, silence.data(), sizeof silence, &error);  // 200 ms
    for (int probe = 0; probe < kLatencyProbes; ++probe) {
      std::size_t from;
      { std::lock_guard lock(buffer->mutex); from = buffer->samples.size(); }
      pa_simple_write(play, loud.data(), sizeof loud, &error);
      auto t0 = Clock::now();
      // Keep the feed going while waiting, as a real microphone does.
      std::thread feeder([&] {
        for (int i = 0; i < 30; ++i) pa_simple_write(play, silence.data(), sizeof silence, &error);
      });
      std::optional<double> arrived;
      while (!arrived && Clock::now() - t0 < 1s) {
        {
          std::lock_guard lock(buffer->mutex);
          for (std::size_t i = from; i < buffer->samples.size(); ++i) {
            if (buffer->samples[i] > 0.5f) {
              arrived = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
              break;
            }
          }
          from = std::max(from, buffer->samples.size());
        }
        std::this_thread::sleep_for(200us);
      }
      feeder.join();
      if (arrived) g_latency_ms.push_back(*arrived);
    }
    pa_simple_free(play);
    started->handle.stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(BM_CaptureCpuStereo48k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParecordCpuStereo48k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MicLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  initialize_benchmarks(&argc, argv);
  if (!server_up()) {
    std::fprintf(stderr, "mic_bench: could not start the private sound server\n");
    server_down();
    return 1;
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  server_down();
  std::printf("capture_cpu_ms_per_captured_s=%.3f\n", g_ours_cpu_per_s * 1000);
  std::printf("capture_captured_s=%.3f\n", g_ours_captured_s);
  std::printf("parecord_cpu_ms_per_s=%.3f\n", g_parecord_cpu_per_s * 1000);
  if (g_ours_cpu_per_s >= 0 && g_parecord_cpu_per_s > 0)
    std::printf("capture_vs_parecord_cpu_ratio=%.2f\n", g_ours_cpu_per_s / g_parecord_cpu_per_s);
  std::printf("mic_latency_probes=%zu\n", g_latency_ms.size());
  std::printf("mic_latency_median_ms=%.2f\n", percentile(g_latency_ms, 0.5));
  std::printf("mic_latency_p95_ms=%.2f\n", percentile(g_latency_ms, 0.95));
  benchmark::Shutdown();
  return 0;
}
