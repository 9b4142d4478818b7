// Import: decoding an hour of speech (44.1 kHz stereo MP3 and M4A) to 16 kHz mono, model excluded,
// beside the same work done by a plain streaming libavformat/libavcodec/libswresample loop and by the
// ffmpeg program. Each side runs in a new process of its own (this program again for ours and for the
// loop, each into a sink that keeps nothing; the program into /dev/null), the file warm in the page
// cache, and is measured the same way: CPU time (user and system, every thread) and peak resident set
// from the process's rusage, wall time from its start to its end; its peak on the file's first second,
// run just before, is the base of its growth. Each round runs the three in turn (each going first in
// turn), pinned to one CPU with every child; the ratios are ours / peer within a round (below 1: ours
// takes less), printed as their median and spread (import_decode_pinned_cpu: the CPU, -1: not pinned).
// Per format (mp3, m4a) and side (import, libav, ffmpeg):
//   <side>_decode_1h_<format>_cpu_ms, _audio_secs_per_cpu_sec, _peak_rss_mb, _peak_rss_growth_over_1s_mb
//   import_decode_1h_<format>_vs_<peer>_{cpu,wall,peak_rss}_ratio_{median,min,max}
// And the memory of importing the one-hour file end to end (decode, mixed audio, transcription with
// the benchmark model), measured in a child process as its peak resident set above what it held when
// the import began.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "bench_pulse.h"
#include "bench_support.h"
#include "service/process_start.h"
#include "engine/engine.h"
#include "meeting/postprocess/import.h"
#include "meeting/postprocess/import_decode.h"
#include "models/vad_model.h"
#include "util/channel.h"

namespace {
namespace fs = std::filesystem;
using namespace voxmere::meeting::import;

const fs::path kWork = fs::path(VOXMERE_BENCH_WORK_DIR) / "import";
constexpr std::size_t kRounds = 3;
constexpr double kHourSecs = 3600.0;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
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
// mono floats, each converted block handed to `sink`; the samples made, or -1 when it fails.
template <typename Sink>
std::int64_t libav_decode_16k(const fs::path& file, Sink&& sink) {
  std::vector<float> out;
  std::int64_t made = 0;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return -1;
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
    if (out.size() < static_cast<std::size_t>(room)) out.resize(static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    const int n = swr_convert(swr, &dst, room, in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr,
                              in ? in->nb_samples : 0);
    if (n > 0) {
      sink(std::span<const float>(out.data(), static_cast<std::size_t>(n)));
      made += n;
    }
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
  const bool ok = stream >= 0;
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return ok ? made : -1;
}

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
  const auto figures = bench_run::two_figures_from_child([&]() -> std::optional<std::array<double, 2>> {
    if (!setup()) return std::nullopt;
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start_kib = kib_field("VmRSS");
    if (!work()) return std::nullopt;
    const double peak_kib = kib_field("VmHWM");
    return std::array<double, 2>{peak_kib / 1024.0, (peak_kib - start_kib) / 1024.0};
  });
  if (!figures) return {};
  return {(*figures)[0], (*figures)[1]};
}

// A model directory with the benchmark model and the voice-activity model.
fs::path bench_models() { return bench_run::bench_models(kWork); }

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

// Our decoding alone, into a sink that keeps nothing; the samples it made, or -1.
std::int64_t ours_decode(const fs::path& file) {
  auto decoder = open_ffmpeg_decoder(file, file.extension().string().substr(1));
  if (!decoder) return -1;
  std::uint64_t kept = 0;
  auto count = decode_to_16k(**decoder, [&](std::span<const float> s) -> voxmere::Result<void> {
    kept += s.size();
    return {};
  });
  return count && *count == kept ? static_cast<std::int64_t>(kept) : -1;
}

// Our decoding alone in a fork of this process, from where it began (the import's own decode memory).
Peak decode_peak(const fs::path& file) {
  return child_peak([] { return true; }, [&] { return ours_decode(file) > 0; });
}

std::int64_t libav_decode(const fs::path& file) {
  av_log_set_level(AV_LOG_ERROR);  // as the ffmpeg program is run
  return libav_decode_16k(file, [](std::span<const float> s) { benchmark::DoNotOptimize(s.data()); });
}

// What one side's process took for one decode: CPU time (user and system, every thread) and peak
// resident set from its rusage, wall time from its start to its end.
struct Cost {
  double cpu_ms = -1;
  double wall_ms = -1;
  double peak_mb = -1;
};

Cost run_measured(std::vector<std::string> args) {
  const auto wall0 = std::chrono::steady_clock::now();
  const pid_t pid = bench_pulse::spawn(std::move(args));
  if (pid <= 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Cost cost;
  cost.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  cost.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  cost.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return cost;
}

constexpr const char* kDecodeChild = "--decode-child";
const char* const kSides[3] = {"import", "libav", "ffmpeg"};

// One side decoding `file` (of `secs` seconds) in a new process: this program run again for ours and
// the libav loop, the ffmpeg program into /dev/null for the last.
Cost decode_cost(std::size_t side, const fs::path& file, double secs) {
  if (side == 2) {
    return run_measured({VOXMERE_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-ac",
                         "1", "-ar", "16000", "-f", "f32le", "-"});
  }
  return run_measured({fs::read_symlink("/proc/self/exe").string(), kDecodeChild, kSides[side], file.string(),
                       std::to_string(secs)});
}

// The child's side: decodes and checks that about `secs` seconds came out.
int decode_child(const std::string& side, const fs::path& file, double secs) {
  const std::int64_t made = side == "import" ? ours_decode(file) : libav_decode(file);
  return std::abs(static_cast<double>(made) - secs * 16000) <= 16000 ? 0 : 1;
}

// The first second of `file`, cut without re-encoding.
fs::path one_second_of(const fs::path& file) {
  const fs::path out = kWork / ("one_second" + file.extension().string());
  if (!fs::exists(out)) {
    run(fmt::format("{} -nostdin -hide_banner -loglevel error -y -i {} -t 1 -c copy {}", VOXMERE_FFMPEG, file.string(),
                    out.string()));
  }
  return out;
}

// Reads the whole file once, so every side finds it in the page cache.
void warm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
  }
}

struct Side {
  std::vector<double> cpu_ms, wall_ms, peak_mb, growth_mb;
};

// The rounds of one format: ours, the libav loop and the ffmpeg program in turn, each on the hour and
// on its first second (whose peak is the base the hour's growth is taken from).
bool decode_rounds(const std::string& format, const fs::path& hour) {
  const fs::path second = one_second_of(hour);
  warm(hour);
  warm(second);
  Side sides[3];
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (std::size_t who : bench_rounds::turn_order(3, round)) {
      const Cost base = decode_cost(who, second, 1.0);
      const Cost cost = decode_cost(who, hour, kHourSecs);
      if (base.cpu_ms < 0 || cost.cpu_ms < 0) {
        std::fprintf(stderr, "%s decode of %s failed\n", kSides[who], hour.c_str());
        return false;
      }
      sides[who].cpu_ms.push_back(cost.cpu_ms);
      sides[who].wall_ms.push_back(cost.wall_ms);
      sides[who].peak_mb.push_back(cost.peak_mb);
      sides[who].growth_mb.push_back(cost.peak_mb - base.peak_mb);
    }
  }
  for (std::size_t who = 0; who < 3; ++who) {
    const std::string stem = fmt::format("{}_decode_1h_{}", kSides[who], format);
    const Side& side = sides[who];
    std::printf("%s_cpu_ms=%.0f\n", stem.c_str(), bench_rounds::median(side.cpu_ms));
    std::printf("%s_audio_secs_per_cpu_sec=%.1f\n", stem.c_str(), kHourSecs * 1000.0 / bench_rounds::median(side.cpu_ms));
    std::printf("%s_peak_rss_mb=%.1f\n", stem.c_str(), bench_rounds::median(side.peak_mb));
    std::printf("%s_peak_rss_growth_over_1s_mb=%.1f\n", stem.c_str(), bench_rounds::median(side.growth_mb));
  }
  const Side& ours = sides[0];
  for (std::size_t peer = 1; peer < 3; ++peer) {
    const std::string stem = fmt::format("import_decode_1h_{}_vs_{}", format, kSides[peer]);
    bench_rounds::print_spread(stem + "_cpu_ratio", bench_rounds::ratios(ours.cpu_ms, sides[peer].cpu_ms), 2);
    bench_rounds::print_spread(stem + "_wall_ratio", bench_rounds::ratios(ours.wall_ms, sides[peer].wall_ms), 2);
    bench_rounds::print_spread(stem + "_peak_rss_ratio", bench_rounds::ratios(ours.peak_mb, sides[peer].peak_mb), 2);
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  voxmere::service::configure_process();  // as the service sets itself up
  if (argc == 5 && std::string(argv[1]) == kDecodeChild) return decode_child(argv[2], argv[3], std::stod(argv[4]));
  // The import's memory figures first, in children forked before anything else ran here.
  Peak whole, cold, five;
  std::uint64_t hour_ms = 0, five_ms = 0, cold_ms = 0;
  double hour_secs = 0, five_secs = 0, cold_secs = 0;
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
  const Peak mp3_decode = decode_peak(hour_mp3);
  const Peak m4a_decode = decode_peak(hour_m4a);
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

  std::printf("import_decode_pinned_cpu=%d\n", bench_rounds::pin_to_current_cpu());
  for (const auto& [format, file] : {std::pair{"mp3", hour_mp3}, std::pair{"m4a", hour_m4a}}) {
    if (!decode_rounds(format, file)) return 1;
  }
  return 0;
}
