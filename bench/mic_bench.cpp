// Microphone capture on a private PulseAudio server (scripts/audio-up.sh, started and stopped here;
// with --pipewire, PipeWire's pulse server of scripts/pipewire-up.sh):
// CPU time per second of captured audio for a 48 kHz stereo capture (delivery and down-mix), beside
// `parecord --raw` of the same source in the same run; and the latency from a sample entering the
// virtual microphone's feed to its arrival in the capture buffer. Once the server runs (it stays
// unpinned, as a user's would), this process and the parecord it starts are pinned to one CPU, and
// each round captures with ours and with parecord in turn, each going first in turn.
// Beside the dictation's capture, the meeting microphone's (with capture times and the channel's
// timeline, its chunks drained by a thread here) takes its turn in each round.
// Figures: capture_cpu_ms_per_captured_s, capture_captured_s and parecord_cpu_ms_per_s (medians),
// capture_vs_parecord_cpu_ratio_median/_min/_max (ours / parecord within a round),
// meeting_capture_cpu_ms_per_captured_s, meeting_capture_vs_parecord_cpu_ratio_*, mic_latency_*,
// mic_pinned_cpu (-1: not pinned), mic_server.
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
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "audio/audio.h"
#include "audio/startup.h"
#include "util/channel.h"
#include "bench_pulse.h"
#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCaptureSeconds = 5.0;
constexpr std::size_t kRounds = 6;  // a multiple of three: each side goes first as often as the others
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

std::vector<double> g_latency_ms;

// Our capture's CPU seconds per captured second, and the seconds it captured; nullopt when it cannot start.
std::optional<std::pair<double, double>> ours_cpu_per_s() {
  auto buffer = std::make_shared<voxmere::audio::SharedSampleBuffer>();
  auto started = voxmere::audio::start_capture("Bench_Mic", buffer);
  if (!started) {
    std::fprintf(stderr, "mic_bench: %s\n", started.error().message.c_str());
    return std::nullopt;
  }
  // A freshly loaded null sink renders its first block late: wait for data, then measure.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(buffer->mutex);
    if (!buffer->samples.empty()) break;
  }
  std::this_thread::sleep_for(300ms);
  std::size_t before;
  { std::lock_guard lock(buffer->mutex); before = buffer->samples.size(); }
  const double cpu0 = self_cpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds));
  const double cpu1 = self_cpu();
  std::size_t after;
  { std::lock_guard lock(buffer->mutex); after = buffer->samples.size(); }
  started->handle.stop();
  const double captured = static_cast<double>(after - before) / 48000.0;
  if (captured <= 0) return std::nullopt;
  return std::pair{(cpu1 - cpu0) / captured, captured};
}

// The meeting microphone's capture (capture times, the channel's timeline, chunks on a channel that a
// thread of this process drains, as the bridge does): its CPU seconds per captured second, and the
// seconds it captured; nullopt when it cannot start.
std::optional<std::pair<double, double>> meeting_cpu_per_s() {
  auto [sender, receiver] = voxmere::util::make_channel<voxmere::audio::AudioChunk>();
  auto handle = voxmere::audio::startup::spawn_stream("Bench_Mic", std::move(sender));
  if (!handle) {
    std::fprintf(stderr, "mic_bench: %s\n", handle.error().message.c_str());
    return std::nullopt;
  }
  std::atomic<std::uint64_t> frames{0};
  std::thread drain([&, receiver = std::move(receiver)]() mutable {
    for (;;) {
      voxmere::util::RecvStatus status{};
      auto chunk = receiver.recv_for(1s, &status);
      if (chunk) frames.fetch_add(chunk->samples.size());
      else if (status == voxmere::util::RecvStatus::Closed) return;
    }
  });
  for (auto until = Clock::now() + 5s; Clock::now() < until && frames.load() == 0;) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = frames.load();
  const double cpu0 = self_cpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds));
  const double cpu1 = self_cpu();
  const std::uint64_t after = frames.load();
  handle->stop();  // closes the channel: the drain ends
  drain.join();
  const double captured = static_cast<double>(after - before) / 48000.0;
  if (captured <= 0) return std::nullopt;
  return std::pair{(cpu1 - cpu0) / captured, captured};
}

// parecord's CPU seconds per second of its run (its start-up counts too, spread over the whole run),
// and that run's seconds; nullopt when it cannot start.
std::optional<std::pair<double, double>> parecord_cpu_per_s() {
  pid_t pid = spawn({"parecord", "-d", "benchmic", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                     "--latency-msec=20", "/dev/null"});
  if (pid <= 0) return std::nullopt;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds + 0.5));
  kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return std::pair{cpu_seconds(usage) / wall, wall};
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

BENCHMARK(BM_MicLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  bench_pulse::take_server_flag(&argc, argv);
  initialize_benchmarks(&argc, argv);
  if (!server_up()) {
    std::fprintf(stderr, "mic_bench: could not start the private sound server\n");
    server_down();
    return 1;
  }
  // The latency first, unpinned, as a user's capture runs; then the pinned rounds.
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int cpu = bench_rounds::pin_to_current_cpu();
  std::vector<double> ours, captured, peer, meeting;
  constexpr const char* kWho[] = {"dictation", "parecord", "meeting"};
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t who : bench_rounds::turn_order(3, round)) {
      const auto measured = who == 0 ? ours_cpu_per_s() : who == 1 ? parecord_cpu_per_s() : meeting_cpu_per_s();
      if (!measured) {
        std::fprintf(stderr, "mic_bench: the %s capture failed\n", kWho[who]);
        server_down();
        return 1;
      }
      (who == 0 ? ours : who == 1 ? peer : meeting).push_back(measured->first);
      if (who == 0) captured.push_back(measured->second);
    }
  }
  server_down();
  const auto per_ms = [](std::vector<double> v) {
    for (double& x : v) x *= 1000;
    return v;
  };
  std::printf("capture_cpu_ms_per_captured_s=%.3f\n", bench_rounds::median(per_ms(ours)));
  std::printf("capture_captured_s=%.3f\n", bench_rounds::median(captured));
  std::printf("parecord_cpu_ms_per_s=%.3f\n", bench_rounds::median(per_ms(peer)));
  bench_rounds::print_spread("capture_vs_parecord_cpu_ratio", bench_rounds::ratios(ours, peer), 2);
  std::printf("meeting_capture_cpu_ms_per_captured_s=%.3f\n", bench_rounds::median(per_ms(meeting)));
  bench_rounds::print_spread("meeting_capture_vs_parecord_cpu_ratio", bench_rounds::ratios(meeting, peer), 2);
  std::printf("mic_latency_probes=%zu\n", g_latency_ms.size());
  std::printf("mic_latency_median_ms=%.2f\n", percentile(g_latency_ms, 0.5));
  std::printf("mic_latency_p95_ms=%.2f\n", percentile(g_latency_ms, 0.95));
  std::printf("mic_pinned_cpu=%d\n", cpu);
  std::printf("mic_server=%s\n", bench_pulse::server_name());
  benchmark::Shutdown();
  return 0;
}
