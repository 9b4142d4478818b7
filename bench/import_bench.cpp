// Import: decode throughput (seconds of audio per second, model excluded) of a 10-minute MP3 and M4A
// (44.1 kHz stereo) beside a plain streaming libavformat/libavcodec/libswresample loop into memory in
// this same process (warm: the file is in the page cache, CPU time of the one thread) and beside the
// ffmpeg program; and the memory of importing a one-hour file end to end (decode, mixed audio,
// transcription with the benchmark model), measured in a child process as its peak resident set above
// what it held when the import began.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "bench_support.h"
#include "engine/engine.h"
#include "meeting/import.h"
#include "models/vad_model.h"
#include "util/channel.h"

namespace {
namespace fs = std::filesystem;
using namespace voxmere::meeting::import;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "import";
constexpr int kRounds = 5;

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

// An hour at 44.1 kHz stereo that gives the transcription its heaviest work without taking an hour:
// 150 s of speech without pauses (chunks force-split at the 60 s maximum), 120 s of sentences with
// pauses (the speech fixture looped), then quiet noise to the end of the hour.
fs::path make_speech_hour(const std::string& name, const std::string& codec) {
  const fs::path out = kWork / name;
  if (fs::exists(out)) return out;
  const fs::path speech_dir = fs::path(VOXMERE_BENCH_WORK_DIR) / "vad";
  const fs::path speech = speech_dir / "speech_16k.wav";
  if (!fs::exists(speech)) {
    run(fmt::format("{}/scripts/fixtures/make_speech_fixture.sh '{}' > /dev/null", VOXMERE_SOURCE_DIR, speech_dir.string()));
  }
  fs::create_directories(kWork);
  const std::string ffmpeg = fmt::format("{} -nostdin -hide_banner -loglevel error -y", VOXMERE_FFMPEG);
  const fs::path unpaused = kWork / "unpaused.wav", continuous = kWork / "continuous.wav", paused = kWork / "paused.wav";
  run(fmt::format("{} -i {} -af silenceremove=stop_periods=-1:stop_duration=0.1:stop_threshold=-50dB {}", ffmpeg,
                  speech.string(), unpaused.string()));
  run(fmt::format("{} -stream_loop -1 -i {} -t 150 {}", ffmpeg, unpaused.string(), continuous.string()));
  run(fmt::format("{} -stream_loop -1 -i {} -t 120 {}", ffmpeg, speech.string(), paused.string()));
  run(fmt::format("{} -i {} -i {} -f lavfi -i anoisesrc=r=16000:a=0.002:d=3330 -filter_complex "
                  "\"[0:a][1:a][2:a]concat=n=3:v=0:a=1\" -ar 44100 -ac 2 -c:a {} {}.part.{}",
                  ffmpeg, continuous.string(), paused.string(), codec, out.string(), out.extension().string().substr(1)));
  for (const fs::path& f : {unpaused, continuous, paused}) fs::remove(f);
  fs::rename(out.string() + ".part" + out.extension().string(), out);
  return out;
}

// The peer: the plain streaming decode of the libav libraries, resampled by libswresample to 16 kHz
// mono floats and gathered in memory.
std::vector<float> libav_decode_16k(const fs::path& file) {
  std::vector<float> out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return out;
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  if (avformat_find_stream_info(format, nullptr) >= 0) {
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  }
  if (stream >= 0) {
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, format->streams[stream]->codecpar);
    if (avcodec_open2(ctx, codec, nullptr) < 0) stream = -1;
  }
  if (stream >= 0) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 16000, &ctx->ch_layout, ctx->sample_fmt,
                            ctx->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
      stream = -1;
    }
  }
  auto convert = [&](const AVFrame* in) {
    const int room = swr_get_out_samples(swr, in ? in->nb_samples : 0);
    if (room <= 0) return 0;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int n = swr_convert(swr, &dst, room, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                              in ? in->nb_samples : 0);
    out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    return n;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) convert(frame);
  };
  while (stream >= 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(ctx, packet) >= 0) drain();
    av_packet_unref(packet);
  }
  if (stream >= 0) {
    avcodec_send_packet(ctx, nullptr);
    drain();
    while (convert(nullptr) > 0) {
    }
  }
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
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

void libav(benchmark::State& state, fs::path file) {
  for (auto _ : state) {
    auto samples = libav_decode_16k(file);
    if (samples.empty()) state.SkipWithError("libav decode failed");
    benchmark::DoNotOptimize(samples.data());
  }
}

void ffmpeg_program(benchmark::State& state, fs::path file) {
  const std::string command = fmt::format("{} -nostdin -hide_banner -loglevel error -i {} -ac 1 -ar 16000 -f f32le - "
                                          "> /dev/null",
                                          VOXMERE_FFMPEG, file.string());
  for (auto _ : state) run(command);
}

// Every round's real and CPU time, by benchmark (in its time unit).
class RoundsReporter : public CollectingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      real[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
    }
    CollectingReporter::ReportRuns(runs);
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
  }
  std::map<std::string, std::vector<double>> real, cpu;
};

double kib_field(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return -1.0;
}

struct Peak {
  double peak_mb = -1;
  double growth_mb = -1;
};

// Peak resident memory of `work` in a child process of its own: the peak over the whole run, and
// how far it rose above the resident set at the start (the high-water mark is reset there, so
// nothing the parent did before counts).
template <typename Setup, typename Work>
Peak child_peak(Setup setup, Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (!setup()) std::_Exit(1);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start_kib = kib_field("VmRSS");
    const bool ok = work();
    const double peak_kib = kib_field("VmHWM");
    const double figures[2] = {peak_kib / 1024.0, (peak_kib - start_kib) / 1024.0};
    if (ok) (void)!::write(fds[1], figures, sizeof figures);
    std::_Exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  double figures[2] = {-1, -1};
  const bool got = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {figures[0], figures[1]};
}

// A model directory with the benchmark model and the voice-activity model.
fs::path bench_models() {
  const fs::path models = kWork / "models";
  const fs::path model = models / "parakeet-tdt-0.6b-v2";
  fs::create_directories(model);
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_BENCH_WORK_DIR) / "parakeet-bench" / f, model / f, fs::copy_options::overwrite_existing);
  }
  const fs::path vad = voxmere::vad_model::vad_model_path(models);
  fs::create_directories(vad.parent_path());
  fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx", vad, fs::copy_options::overwrite_existing);
  return models;
}

// One whole import: decode, mixed.wav, transcription. With `model_loaded` the model is loaded first,
// as after a "preload-meeting", so the figure is the import's own; without, it includes the loading.
Peak import_peak(const fs::path& file, bool model_loaded, std::uint64_t* duration_ms, double* wall_secs) {
  const fs::path models = bench_models();
  const fs::path dir = kWork / "recording";
  fs::remove_all(dir);
  const auto t0 = std::chrono::steady_clock::now();
  Peak peak = child_peak(
      [&] { return !model_loaded || bool(voxmere::engine::load_model(models, voxmere::models::ModelId::ParakeetV2)); },
      [&] {
    // The prepared line goes to standard output; keep it off the figures.
    std::freopen("/dev/null", "w", stdout);
    auto [events, sink] = voxmere::util::make_channel<std::string>();
    auto done = import_recording(file, dir, "bench", models, voxmere::models::ModelId::ParakeetV2, events);
    if (!done) std::fprintf(stderr, "import failed: %s\n", done.error().message.c_str());
    return bool(done);
  });
  *wall_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  const auto bytes = fs::file_size(dir / "audio" / "mixed.wav", ec);
  *duration_ms = ec ? 0 : (bytes - 44) / 2 * 1000 / 16000;
  return peak;
}

// Decoding alone, into a sink that keeps nothing.
Peak decode_peak(const fs::path& file) {
  return child_peak([] { return true; }, [&] {
    auto decoder = open_ffmpeg_decoder(file, file.extension().string().substr(1));
    if (!decoder) return false;
    std::uint64_t kept = 0;
    auto count = decode_to_16k(**decoder, [&](std::span<const float> s) -> voxmere::Result<void> {
      kept += s.size();
      return {};
    });
    return count && *count == kept;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The memory figures first, in children forked before anything else ran here; a run that picks
  // benchmarks by --benchmark_filter (to profile one, say) leaves them out.
  bool memory = true;
  for (int i = 1; i < argc; ++i) memory = memory && std::string(argv[i]).rfind("--benchmark_filter", 0) != 0;
  Peak whole, cold, five, mp3_decode, m4a_decode;
  std::uint64_t hour_ms = 0, five_ms = 0, cold_ms = 0;
  double hour_secs = 0, five_secs = 0, cold_secs = 0;
  if (memory) {
    const fs::path hour_mp3 = make_speech_hour("one_hour_speech.mp3", "libmp3lame -b:a 128k");
    const fs::path hour_m4a = make_speech_hour("one_hour_speech.m4a", "aac -b:a 128k");
    // The same speech, cut after five minutes: the same transcription work in a twelfth of the file.
    const fs::path five_mp3 = kWork / "five_minutes_speech.mp3";
    if (!fs::exists(five_mp3)) {
      run(fmt::format("{} -nostdin -hide_banner -loglevel error -y -i {} -t 300 -c copy {}", VOXMERE_FFMPEG,
                      hour_mp3.string(), five_mp3.string()));
    }
    whole = import_peak(hour_mp3, true, &hour_ms, &hour_secs);
    cold = import_peak(hour_mp3, false, &cold_ms, &cold_secs);
    five = import_peak(five_mp3, true, &five_ms, &five_secs);
    mp3_decode = decode_peak(hour_mp3);
    m4a_decode = decode_peak(hour_m4a);
  }

  const fs::path mp3 = make_file("ten_minutes.mp3", audio_secs, "libmp3lame -b:a 128k");
  const fs::path m4a = make_file("ten_minutes.m4a", audio_secs, "aac -b:a 128k");
  // Warm: both read the file once before any timed round.
  for (const fs::path& f : {mp3, m4a}) benchmark::DoNotOptimize(libav_decode_16k(f).size());
  using Body = void (*)(benchmark::State&, fs::path);
  for (const auto& [format, file] : {std::pair{"mp3", mp3}, std::pair{"m4a", m4a}}) {
    for (const auto& [who, fn] : {std::pair<const char*, Body>{"ours_", ours}, std::pair<const char*, Body>{"libav_", libav}}) {
      benchmark::RegisterBenchmark((std::string(who) + format).c_str(), fn, file)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(kRounds);
    }
    benchmark::RegisterBenchmark((std::string("ffmpeg_") + format).c_str(), ffmpeg_program, file)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime();
  }
  initialize_benchmarks(&argc, argv);
  RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::map<std::string, double> vs_libav;
  for (const char* format : {"mp3", "m4a"}) {
    // Median CPU time of the one decoding thread (the peer runs in this process too).
    const double ours_ms = RoundsReporter::median(reporter.cpu[std::string("ours_") + format]);
    const double libav_ms = RoundsReporter::median(reporter.cpu[std::string("libav_") + format]);
    // The ffmpeg program is another process: its wall time.
    const double program_ms = RoundsReporter::median(reporter.real[std::string("ffmpeg_") + format]);
    if (ours_ms > 0) std::printf("import_decode_%s_audio_secs_per_sec=%.1f\n", format, audio_secs * 1000.0 / ours_ms);
    if (libav_ms > 0) std::printf("libav_decode_%s_audio_secs_per_sec=%.1f\n", format, audio_secs * 1000.0 / libav_ms);
    if (program_ms > 0) std::printf("ffmpeg_decode_%s_audio_secs_per_sec=%.1f\n", format, audio_secs * 1000.0 / program_ms);
    if (ours_ms > 0 && libav_ms > 0) {
      vs_libav[format] = libav_ms / ours_ms;
      std::printf("import_decode_vs_libav_warm_%s=%.2f\n", format, libav_ms / ours_ms);
    }
    if (ours_ms > 0 && program_ms > 0) std::printf("import_vs_ffmpeg_%s=%.2f\n", format, program_ms / ours_ms);
  }
  // The headline: the MP3 of the figures above (peer time / ours; above 1 means ours is faster).
  if (vs_libav.count("mp3")) std::printf("import_decode_vs_libav_warm=%.2f\n", vs_libav["mp3"]);

  if (!memory) {
    benchmark::Shutdown();
    return 0;
  }
  // Growth with the model already loaded (the import's own memory: decode, mixed.wav, transcription);
  // "cold": the import loads the model itself.
  std::printf("import_one_hour_mp3_peak_rss_mb=%.1f\n", whole.peak_mb);
  std::printf("import_one_hour_peak_rss_growth_mb=%.1f\n", whole.growth_mb);
  std::printf("import_one_hour_peak_rss_growth_cold_mb=%.1f\n", cold.growth_mb);
  std::printf("import_five_minutes_peak_rss_growth_mb=%.1f\n", five.growth_mb);
  std::printf("import_one_hour_duration_ms=%llu\n", static_cast<unsigned long long>(hour_ms));
  std::printf("import_five_minutes_duration_ms=%llu\n", static_cast<unsigned long long>(five_ms));
  std::printf("import_one_hour_wall_secs=%.1f\n", hour_secs);
  std::printf("import_decode_one_hour_mp3_peak_rss_growth_mb=%.1f\n", mp3_decode.growth_mb);
  std::printf("import_decode_one_hour_m4a_peak_rss_growth_mb=%.1f\n", m4a_decode.growth_mb);
  std::printf("import_one_hour_output_mb=%.1f\n", 3600.0 * 16000 * 4 / (1024.0 * 1024.0));
  benchmark::Shutdown();
  return 0;
}
