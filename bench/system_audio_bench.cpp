// System audio: CPU per second of tapped audio, the time from a sound played into the default sink
// to its arrival on the "them" chunk channel, and the time a rebuild costs. Starts (and stops) its
// own private PulseAudio daemon with scripts/audio-up.sh.
#include <pulse/simple.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "system_audio/pulse_platform.h"
#include "system_audio/tap.h"

namespace {

using namespace voxmere;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sums user and system time of the whole process, so every thread's CPU counts, including the main
// loop, the supervisor and the thread draining the channel.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the nearest rank on a sorted copy: index ceil(p·n)−1, clamped to n−1. With 30 values, p =
// 0.95 picks index 28 (the 29th smallest) and p = 1.0 picks the largest. An empty input gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(p * values.size()) - 1))];
}

// The IO procedure alone: one 10 ms stereo buffer at 48 kHz per call.
void ioproc_10ms_stereo(benchmark::State& state) {
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  system_audio::TapCtx ctx{tx, std::make_shared<std::atomic<std::uint32_t>>(48000),
                           std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::vector<float> buffer(960);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(0.01f * i);
  // The size is in bytes: 960 floats × 4 = 3840, which is 480 stereo frames, or 10 ms at 48 kHz.
  system_audio::TapBuffer tap{buffer.data(), static_cast<std::uint32_t>(buffer.size() * 4), 2};
  for (auto _ : state) {
    system_audio::tap_ioproc(&ctx, std::span<const system_audio::TapBuffer>(&tap, 1));
    // Draining after each call keeps delivered chunks from piling up in the channel over millions
    // of iterations.
    benchmark::DoNotOptimize(rx.try_recv());
  }
}

// One rebuild's own work on the server: tear a stack down and build the next.
void rebuild_on_server(benchmark::State& state) {
  auto platform = system_audio::make_pulse_platform();
  auto [tx, rx] = util::make_channel<audio::AudioChunk>();
  auto stack = system_audio::build_tap_stack(platform, tx);
  // If the first build fails, the benchmark is skipped with the error's text and nothing is timed.
  if (!stack) return state.SkipWithError(stack.error().message.c_str());
  for (auto _ : state) {
    system_audio::TapStack::teardown(std::move(*stack));
    stack = system_audio::build_tap_stack(platform, tx);
    if (!stack) return state.SkipWithError(stack.error().message.c_str());
    // Empties what the fresh stack has already delivered, so the channel does not grow from one
    // iteration to the next.
    while (rx.try_recv()) {
    }
  }
}

// Holds a capture handle and a timestamped copy of every supervisor log line. The rebuild
// measurement takes its times from these stamps. The log callback and last() both take the mutex
// before touching log.
struct TapWithLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> log;
  util::Receiver<audio::AudioChunk> rx;
  std::optional<system_audio::SystemAudioCaptureHandle> handle;

  bool start() {
    auto [tx, receiver] = util::make_channel<audio::AudioChunk>();
    rx = std::move(receiver);
    system_audio::SupervisorEnv env;
    env.platform = system_audio::make_pulse_platform();
    env.force_stall_once = false;
    env.log_running_state = false;
    // Stamps each line when it arrives, because rebuild steps are visible here only through the
    // log.
    env.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.emplace_back(Clock::now(), line);
    };
    auto started = system_audio::start_capture_on(std::move(tx), env);
    if (!started) return false;
    handle = std::move(*started);
    return true;
  }
  // Returns the arrival time of the nth matching line, counting from 1, or nullopt when fewer than
  // nth lines match. Because seen is incremented before the comparison, nth = 0 never matches.
  std::optional<Clock::time_point> last(const std::string& needle, std::size_t nth) {
    std::lock_guard lock(mutex);
    std::size_t seen = 0;
    for (const auto& [at, line] : log)
      if (line.find(needle) != std::string::npos && ++seen == nth) return at;
    return std::nullopt;
  }
};

void measure_live(const std::string& server) {
  TapWithLog tap;
  if (!tap.start()) {
    std::printf("tap_start_failed=1\n");
    return;
  }
  // Lets the tap settle, then throws away what it has delivered so far, so the CPU window starts
  // on an empty channel.
  std::this_thread::sleep_for(300ms);
  while (tap.rx.try_recv()) {
  }

  // CPU while the tap delivers (the fixture's keep-alive keeps the sink running): the main loop,
  // the supervisor and this thread draining the channel.
  std::uint64_t frames = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 5s)
    if (auto chunk = tap.rx.recv_for(100ms)) frames += chunk->samples.size();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  // Converts delivered samples to seconds at 48000 per second. For example, 240000 samples in a 5
  // s window gives 1.0 tapped second per second.
  const double audio_seconds = frames / 48000.0;
  std::printf("tapped_audio_seconds_per_second=%.3f\n", audio_seconds / wall);
  // If no audio arrived, this prints 0 instead of dividing by zero.
  std::printf("tap_cpu_ms_per_audio_second=%.3f\n", audio_seconds > 0 ? cpu * 1000 / audio_seconds : 0.0);

  // Played-to-arrived latency: a loud 10 ms block in a stream of silence, written with 10 ms of
  // playback buffering.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  // Sets the target length to 3840 bytes (480 stereo float frames, or 10 ms) and prebuffering to
  // 0. The fields set to −1 take the server's defaults.
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 3840, 0, static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1)};
  int error = 0;
  pa_simple* player =
      pa_simple_new(server.c_str(), "voxmere-bench", PA_STREAM_PLAYBACK, "speakers", "probe", &spec, nullptr, &attr, &error);
  if (!player) {
    std::printf("player_failed=1\n");
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> loud_at{0};
  std::atomic<int> loud_requested{0};
  // Keeps the stream fed with 10 ms blocks. Silence is written until loud_requested moves ahead of
  // written; then one loud block is written, and loud_at is stamped just before that write.
  std::thread writer([&] {
    std::vector<float> silence(960, 0.0f), loud(960, 0.8f);
    int written = 0;
    while (!done) {
      if (loud_requested > written) {
        loud_at = Clock::now().time_since_epoch().count();
        pa_simple_write(player, loud.data(), loud.size() * 4, &error);
        ++written;
      } else {
        pa_simple_write(player, silence.data(), silence.size() * 4, &error);
      }
    }
  });
  std::vector<double> latencies;
  // Each of the 30 trials waits 150 ms, drains the channel, asks for one loud block and watches
  // chunks for up to 2 s. A trial that times out adds no value, so played_to_them_trials can be
  // below 30.
  for (int trial = 0; trial < 30; ++trial) {
    std::this_thread::sleep_for(150ms);
    while (tap.rx.try_recv()) {
    }
    // Clears the stamp before the request, so chunks that arrive before the writer stamps the new
    // block are ignored.
    loud_at = 0;
    ++loud_requested;
    const auto give_up = Clock::now() + 2s;
    while (Clock::now() < give_up) {
      auto chunk = tap.rx.recv_for(100ms);
      if (!chunk || loud_at == 0) continue;
      // The 0.4 threshold sits halfway between silence (0) and the loud level (0.8).
      if (std::any_of(chunk->samples.begin(), chunk->samples.end(), [](float v) { return v > 0.4f; })) {
        auto arrived = Clock::now().time_since_epoch().count();
        latencies.push_back((arrived - loud_at) / 1e6);
        break;
      }
    }
  }
  done = true;
  writer.join();
  pa_simple_free(player);
  std::printf("played_to_them_ms_median=%.1f\n", percentile(latencies, 0.5));
  std::printf("played_to_them_ms_p95=%.1f\n", percentile(latencies, 0.95));
  std::printf("played_to_them_trials=%zu\n", latencies.size());

  // A requested rebuild, as after a stall: from the rebuild decision to the first chunk of the new
  // stack (at most five per minute).
  std::vector<double> gaps;
  // The nth requested rebuild is matched with the nth teardown line and the (n+1)th build line,
  // because one build line comes from the start of capture.
  for (std::size_t n = 1; n <= 5; ++n) {
    tap.handle->request_rebuild();
    std::optional<Clock::time_point> decided, built;
    const auto give_up = Clock::now() + 5s;
    while (!built && Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
      decided = tap.last("tearing down and rebuilding", n);
      built = tap.last("(re)built at", n + 1);
    }
    // If either line fails to appear within 5 s, the loop stops early and fewer gaps are reported.
    if (!decided || !built) break;
    while (tap.rx.try_recv()) {
    }
    // The gap runs from the logged decision to the first chunk received after draining. If no
    // chunk arrives within 2 s, that rebuild adds no value.
    if (tap.rx.recv_for(2s)) gaps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - *decided).count());
  }
  std::printf("rebuild_to_first_chunk_ms_median=%.1f\n", percentile(gaps, 0.5));
  std::printf("rebuild_to_first_chunk_ms_max=%.1f\n", percentile(gaps, 1.0));
  tap.handle->stop();
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each figure appear as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = "/tmp/voxmere-bench-pulse-" + std::to_string(getpid());
  const std::string scripts = std::string(VOXMERE_SOURCE_DIR) + "/scripts/";
  if (std::system((scripts + "audio-up.sh " + dir + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "could not start the private sound server\n");
    return 1;
  }
  const std::string server = "unix:" + dir + "/run/native";
  // Makes libpulse clients in this process that rely on the default server connect to the private
  // daemon.
  setenv("PULSE_SERVER", server.c_str(), 1);

  benchmark::RegisterBenchmark("ioproc_10ms_stereo_48k", ioproc_10ms_stereo);
  benchmark::RegisterBenchmark("rebuild_on_server", rebuild_on_server)->Unit(benchmark::kMillisecond)->Iterations(20);
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ioproc_ns = reporter.real_time["ioproc_10ms_stereo_48k"];
  std::printf("ioproc_ns_per_10ms_buffer=%.0f\n", ioproc_ns);
  // Nanoseconds per 10 ms buffer × 100 buffers per second ÷ 1000 gives µs per audio second. For
  // example, 2000 ns per buffer gives 200 µs.
  std::printf("ioproc_cpu_us_per_audio_second=%.2f\n", ioproc_ns * 100 / 1000);
  // The result name carries "/iterations:20" because the benchmark was registered with a fixed
  // Iterations(20).
  std::printf("rebuild_teardown_and_build_ms=%.2f\n", reporter.real_time["rebuild_on_server/iterations:20"]);
  measure_live(server);
  benchmark::Shutdown();

  // Stops the private daemon and deletes its directory; the exit codes of both commands are
  // ignored.
  std::system((scripts + "audio-down.sh " + dir + " >/dev/null").c_str());
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
