// The memory of re-transcribing a kept two-channel recording, a 1-minute one beside a 120-minute
// one: each runs in a child process of its own, forked before anything else ran here, which loads the
// benchmark model and then re-transcribes the recording's channel files (16 kHz mono WAV). Each
// channel holds speech with pauses (150 s of it in the long recording, most of the minute in the
// short one) and quiet noise for the rest, so the long one's extra length is read, resampled-free,
// through the voice-activity model rather than decoded token by token. The peak resident set is the
// whole process's (model included), as the service's would be. The process is set up as the
// service's is at start (bounded malloc arenas); `--unbounded-arenas` leaves the C library's default,
// for comparison.
// Figures: retranscribe_peak_rss_1min_mb, retranscribe_peak_rss_120min_mb,
// retranscribe_peak_rss_120min_over_1min, retranscribe_120min_wall_s, retranscribe_cores,
// retranscribe_arenas_bounded (1 or 0).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "engine/engine.h"
#include "meeting/postprocess/postprocess.h"
#include "service/process_start.h"
#include "util/channel.h"

namespace {
namespace fs = std::filesystem;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "retranscribe";

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A recording folder of `total` seconds per channel: "me" speaks first, "them" after a lead of noise.
fs::path make_recording(const std::string& name, double total, double speech) {
  const fs::path dir = kWork / name;
  if (fs::exists(dir / "audio" / "them.wav")) return dir;
  const fs::path speech_dir = fs::path(VOXMERE_BENCH_WORK_DIR) / "vad";
  const fs::path source = speech_dir / "speech_16k.wav";
  if (!fs::exists(source)) {
    run(fmt::format("{}/scripts/fixtures/make_speech_fixture.sh '{}' > /dev/null", VOXMERE_SOURCE_DIR, speech_dir.string()));
  }
  fs::create_directories(dir / "audio");
  const fs::path spoken = kWork / "spoken.wav", noise = kWork / "noise.wav", lead = kWork / "lead.wav";
  const double lead_s = 10.0;
  run(fmt::format("sox '{}' '{}' repeat 200 trim 0 {}", source.string(), spoken.string(), speech));
  run(fmt::format("sox -n -r 16000 -c 1 -b 16 '{}' synth {} whitenoise vol 0.002", noise.string(), total - speech));
  run(fmt::format("sox -n -r 16000 -c 1 -b 16 '{}' synth {} whitenoise vol 0.002", lead.string(), lead_s));
  run(fmt::format("sox '{}' '{}' '{}'", spoken.string(), noise.string(), (dir / "audio" / "me.wav").string()));
  run(fmt::format("sox '{}' '{}' '{}' '{}' trim 0 {}", lead.string(), spoken.string(), noise.string(),
                  (dir / "audio" / "them.wav").string(), total));
  for (const fs::path& f : {spoken, noise, lead}) fs::remove(f);
  return dir;
}

struct Peak {
  double peak_mb = -1;
  double wall_s = -1;
};

// Re-transcribes `dir` in a child process; its peak resident set.
Peak retranscribe_peak(const fs::path& dir, const fs::path& models) {
  const auto figures = bench_run::two_figures_from_child([&]() -> std::optional<std::array<double, 2>> {
    if (!voxmere::engine::load_model(models, voxmere::models::ModelId::ParakeetV2)) return std::nullopt;
    const auto t0 = std::chrono::steady_clock::now();
    auto [events, sink] = voxmere::util::make_channel<std::string>();
    auto done = voxmere::meeting::postprocess::retranscribe(dir, "bench", models, voxmere::models::ModelId::ParakeetV2,
                                                            events);
    if (!done) {
      std::fprintf(stderr, "retranscribe failed: %s\n", done.error().message.c_str());
      return std::nullopt;
    }
    return std::array<double, 2>{static_cast<double>(bench_run::status_kb("VmHWM:")) / 1024.0,
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  });
  if (!figures) return {};
  return {(*figures)[0], (*figures)[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const bool bounded = !(argc > 1 && std::string(argv[1]) == "--unbounded-arenas");
  if (bounded) voxmere::service::configure_process();
  const fs::path models = bench_run::bench_models(kWork);
  const fs::path minute = make_recording("one_minute", 60, 55);
  const fs::path long_one = make_recording("two_hours", 7200, 150);
  const Peak small = retranscribe_peak(minute, models);
  const Peak large = retranscribe_peak(long_one, models);
  if (small.peak_mb <= 0 || large.peak_mb <= 0) return 1;
  std::printf("retranscribe_peak_rss_1min_mb=%.1f\n", small.peak_mb);
  std::printf("retranscribe_peak_rss_120min_mb=%.1f\n", large.peak_mb);
  std::printf("retranscribe_peak_rss_120min_over_1min=%.3f\n", large.peak_mb / small.peak_mb);
  std::printf("retranscribe_120min_wall_s=%.1f\n", large.wall_s);
  std::printf("retranscribe_cores=%ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("retranscribe_arenas_bounded=%d\n", bounded ? 1 : 0);
  return 0;
}
