// Import: decode throughput (seconds of audio per second, model excluded) of a 10-minute MP3 and M4A
// beside ffmpeg's own decode of the same file to 16 kHz mono floats, and the peak memory of importing
// a one-hour file end to end (decode, mixed audio, transcription with the benchmark model).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "meeting/import.h"
#include "models/vad_model.h"
#include "util/channel.h"

namespace {
namespace fs = std::filesystem;
using namespace voxmere::meeting::import;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "import";

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Speech-like material: a tone with noise, stereo at 44.1 kHz; made once and kept in the work folder.
fs::path make_file(const std::string& name, double secs, const std::string& codec) {
  const fs::path out = kWork / name;
  if (fs::exists(out)) return out;
  fs::create_directories(kWork);
  run(fmt::format("{} -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                  "\"sine=f=220:r=44100:d={},volume=0.3[a];anoisesrc=r=44100:d={}:a=0.05[b];[a][b]amix,"
                  "aformat=channel_layouts=stereo\" -c:a {} {}.part.{}",
                  VOXMERE_FFMPEG, secs, secs, codec, out.string(), out.extension().string().substr(1)));
  fs::rename(out.string() + ".part" + out.extension().string(), out);
  return out;
}

double audio_secs = 600.0;

void ours(benchmark::State& state, fs::path file) {
  for (auto _ : state) {
    auto decoder = open_ffmpeg_decoder(file, file.extension().string().substr(1));
    if (!decoder) state.SkipWithError(decoder.error().message.c_str());
    auto samples = decode_to_16k(**decoder);
    if (!samples) state.SkipWithError(samples.error().message.c_str());
    benchmark::DoNotOptimize(samples->data());
  }
}

void peer(benchmark::State& state, fs::path file) {
  const std::string command = fmt::format("{} -nostdin -hide_banner -loglevel error -i {} -ac 1 -ar 16000 -f f32le - "
                                          "> /dev/null",
                                          VOXMERE_FFMPEG, file.string());
  for (auto _ : state) run(command);
}

// Peak resident memory of one whole import, in a child process of its own so nothing else counts.
double import_peak_mb(const fs::path& file) {
  const fs::path models = kWork / "models";
  const fs::path model = models / "parakeet-tdt-0.6b-v2";
  fs::create_directories(model);
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_BENCH_WORK_DIR) / "parakeet-bench" / f, model / f, fs::copy_options::overwrite_existing);
  }
  const fs::path vad = voxmere::vad_model::vad_model_path(models);
  fs::create_directories(vad.parent_path());
  fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx", vad, fs::copy_options::overwrite_existing);
  const fs::path dir = kWork / "recording";
  fs::remove_all(dir);

  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    // The prepared line goes to standard output; keep it off the figures.
    std::freopen("/dev/null", "w", stdout);
    auto [events, sink] = voxmere::util::make_channel<std::string>();
    auto done = import_recording(file, dir, "bench", models, voxmere::models::ModelId::ParakeetV2, events);
    if (!done) std::fprintf(stderr, "import failed: %s\n", done.error().message.c_str());
    std::_Exit(done ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path mp3 = make_file("ten_minutes.mp3", audio_secs, "libmp3lame -b:a 128k");
  const fs::path m4a = make_file("ten_minutes.m4a", audio_secs, "aac -b:a 128k");
  benchmark::RegisterBenchmark("ours_mp3", ours, mp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("ffmpeg_mp3", peer, mp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("ours_m4a", ours, m4a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("ffmpeg_m4a", peer, m4a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const char* format : {"mp3", "m4a"}) {
    // Wall time per run in ms (the peer is another process, so CPU time would not count it).
    auto wall_ms = [&](const std::string& prefix) {
      for (const auto& [name, ms] : reporter.real_time) {
        if (name.rfind(prefix + "/", 0) == 0 || name == prefix) return ms;
      }
      return 0.0;
    };
    const double ours_ms = wall_ms(std::string("ours_") + format);
    const double peer_ms = wall_ms(std::string("ffmpeg_") + format);
    if (ours_ms > 0) std::printf("import_decode_%s_audio_secs_per_sec=%.1f\n", format, audio_secs * 1000.0 / ours_ms);
    if (peer_ms > 0) std::printf("ffmpeg_decode_%s_audio_secs_per_sec=%.1f\n", format, audio_secs * 1000.0 / peer_ms);
    if (ours_ms > 0 && peer_ms > 0) std::printf("import_vs_ffmpeg_%s=%.2f\n", format, peer_ms / ours_ms);
  }
  const fs::path hour = make_file("one_hour.mp3", 3600.0, "libmp3lame -b:a 64k");
  std::printf("import_one_hour_mp3_peak_rss_mb=%.1f\n", import_peak_mb(hour));
  std::printf("import_one_hour_output_mb=%.1f\n", 3600.0 * 16000 * 4 / (1024.0 * 1024.0));
  benchmark::Shutdown();
  return 0;
}
