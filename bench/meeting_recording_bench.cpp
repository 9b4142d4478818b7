// A 60 s meeting with keepAudio, on a private PulseAudio server (scripts/audio-up.sh, started and
// stopped here) and the real binary: the start latency (request to the "recording" event, model
// already loaded), the stop latency (request to response: finalize, transcript, channel and mixed
// audio), the service's CPU time per second of recorded audio, and its CPU time while it sits idle
// with the model loaded. The microphone is a 48 kHz stereo virtual source playing speech with pauses
// (looped), and the server's default output plays the same speech, so where system audio can be
// tapped its channel transcribes speech too (meeting_system_audio says whether it ran): the CPU
// figure is capture, bridges, resampling, spooling, voice-activity detection, the level ticker and the
// model's transcription of both channels.
// With --scripted-model the tests' scripted Parakeet model stands in for the benchmark's.
// Figures: meeting_start_latency_ms, meeting_stop_latency_ms, meeting_cpu_ms_per_audio_s,
// meeting_cpu_s_per_audio_s (the same in seconds), meeting_model_cpu_s_per_audio_s (the model's pool
// threads' CPU and its runs' time on the pipelines' threads) and meeting_non_model_cpu_s_per_audio_s
// (the rest), meeting_idle_cpu_ms_per_s, meeting_me_wav_s,
// meeting_system_audio, meeting_cores.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_pulse.h"
#include "bench_support.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kMeetingSeconds = 60.0;

std::string g_system_audio;
double g_start_ms = -1, g_stop_ms = -1, g_cpu_ms_per_s = -1, g_audio_s = 0;

using bench_pulse::g_dir;
using bench_pulse::server_down;

constexpr double kIdleSeconds = 10.0;
double g_idle_cpu_ms_per_s = -1;
double g_model_cpu_ms_per_s = -1;

// Three minutes of the speech fixture, looped, as raw s16le 48 kHz stereo.
std::string speech_feed() {
  const fs::path dir = fs::path(VOXMERE_BENCH_WORK_DIR) / "speech";
  const fs::path feed = dir / "speech_48k_stereo_3min.s16";
  if (fs::exists(feed)) return feed.string();
  const fs::path f32 = dir / "speech_48k_stereo.f32";
  if (!fs::exists(f32)) {
    const std::string cmd = std::string(VOXMERE_SOURCE_DIR) + "/scripts/fixtures/make_speech_fixture.sh '" + dir.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  const std::string part = feed.string() + ".part";
  const std::string cmd = "sox -t raw -r 48000 -c 2 -e floating-point -b 32 '" + f32.string() +
                          "' -t raw -e signed-integer -b 16 '" + part + "' repeat 30 trim 0 180";
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(part, feed);
  return feed.string();
}

bool server_up() {
  const std::string feed = speech_feed();
  if (feed.empty() || !bench_pulse::server_up("/tmp/voxmere-meeting-bench.XXXXXX", feed)) return false;
  // What the computer plays: the same speech on the default output, for the system-audio channel.
  bench_pulse::g_children.push_back(bench_pulse::spawn({"pacat", "-p", "-d", "speakers", "--latency-msec=20", "--raw",
                                                        "--format=s16le", "--rate=48000", "--channels=2", feed}));
  return true;
}

// The service is this process's only voxmere child: find it by parent and command.
pid_t service_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(voxmere)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == getpid()) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

double process_cpu_seconds(pid_t pid) {
  const auto cpu = bench_run::read_stat_cpu("/proc/" + std::to_string(pid) + "/stat");
  return cpu ? cpu->seconds : 0.0;
}

// The benchmark's Parakeet model (scaled to realistic work per step), or with --scripted-model the
// tests' scripted one, whose work is next to none: the service's own cost then stands alone.
bool g_scripted_model = false;
fs::path model_source() {
  if (!g_scripted_model) return fs::path(VOXMERE_BENCH_WORK_DIR) / "parakeet-bench";
  const fs::path out = fs::path(VOXMERE_BENCH_WORK_DIR) / "scripted";
  if (!fs::exists(out / "parakeet" / "vocab.txt")) {
    const std::string cmd = "/usr/bin/python3 '" + std::string(VOXMERE_SOURCE_DIR) + "/scripts/fixtures/make_parakeet_fixture.py' '" +
                            out.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the scripted model could not be made\n");
  }
  return out / "parakeet";
}

// CPU seconds of each thread of `pid` by thread name.
std::map<std::string, double> cpu_by_thread_name(pid_t pid) {
  std::map<std::string, double> out;
  for (const auto& [tid, cpu] : bench_run::thread_stats(std::to_string(pid))) out[cpu.name] += cpu.seconds;
  return out;
}

void BM_MeetingMicOnly60s(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path work = fs::path(g_dir) / "work";
    const fs::path models = work / "models";
    fs::create_directories(models / "parakeet-tdt-0.6b-v2");
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
      std::error_code ec;
      fs::copy_file(model_source() / f, models / "parakeet-tdt-0.6b-v2" / f, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        state.SkipWithError("the model files are missing");
        return;
      }
    }
    fs::create_directories(models / "silero-vad");
    fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx",
                  models / "silero-vad" / "silero_vad_v4.onnx", fs::copy_options::overwrite_existing);
    auto service = voxmere::testing::ServiceProcess::service(models);
    service->request_line({{"id", "sel"}, {"type", "set-selected-model"}, {"modelId", "parakeet-tdt-0.6b-v2"}});
    service->request_line({{"id", "pre"}, {"type", "preload-meeting"}}, 60s);
    const pid_t pid = service_pid();
    {
      // Idle with the model loaded: nothing records and no request is in flight.
      const double idle0 = pid > 0 ? process_cpu_seconds(pid) : 0;
      const auto t_idle = Clock::now();
      while (Clock::now() - t_idle < std::chrono::duration<double>(kIdleSeconds)) service->read_line(200ms);
      const double idle1 = pid > 0 ? process_cpu_seconds(pid) : 0;
      const double idled = std::chrono::duration<double>(Clock::now() - t_idle).count();
      g_idle_cpu_ms_per_s = pid > 0 ? (idle1 - idle0) * 1000.0 / idled : -1;
    }
    // A short meeting first: a freshly loaded virtual device renders its first block late, and the
    // pipeline's detector and the spool folder are set up once.
    service->send({{"id", "warm"},
                   {"type", "start-meeting-recording"},
                   {"recordingId", "warm"},
                   {"dir", (work / "warm").string()},
                   {"keepAudio", false},
                   {"inputDevice", "Bench_Mic"}});
    service->response("warm", 30s);
    std::this_thread::sleep_for(1500ms);
    service->send({{"id", "warm-stop"}, {"type", "stop-meeting-recording"}, {"recordingId", "warm"}});
    service->response("warm-stop", 60s);

    const auto t_start = Clock::now();
    service->send({{"id", "start"},
                   {"type", "start-meeting-recording"},
                   {"recordingId", "bench"},
                   {"dir", (work / "rec").string()},
                   {"keepAudio", true},
                   {"inputDevice", "Bench_Mic"}});
    auto recording = service->read_until(
        [](const json& l) {
          return l.value("event", "") == "meeting-recording-state" && l.value("recordingId", "") == "bench" &&
                 l.value("state", "") != "idle";
        },
        30s);
    if (!recording || (*recording)["state"] != "recording") {
      state.SkipWithError("the meeting did not start");
      return;
    }
    g_system_audio = recording->value("systemAudio", "");
    g_start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_start).count();
    const double cpu0 = pid > 0 ? process_cpu_seconds(pid) : 0;
    const auto threads0 = cpu_by_thread_name(pid);
    const std::size_t err0 = service->stderr_text().size();
    const auto t_rec = Clock::now();
    // Keep reading so the pipe never fills with level events.
    while (Clock::now() - t_rec < std::chrono::duration<double>(kMeetingSeconds)) service->read_line(200ms);
    const double cpu1 = pid > 0 ? process_cpu_seconds(pid) : 0;
    // Where the recording's CPU went, by thread name (on standard error, beside the figures). The
    // model's pool threads carry the name of the thread that loaded it, the process's.
    double pools = 0;
    for (const auto& [name, cpu] : cpu_by_thread_name(pid)) {
      const auto before = threads0.find(name);
      const double spent = cpu - (before == threads0.end() ? 0.0 : before->second);
      if (spent > 0) std::fprintf(stderr, "meeting thread cpu_s %s=%.2f\n", name.c_str(), spent);
      if (name == "voxmere") pools = spent;
    }
    // The model's runs on the pipelines' threads, from the service's timing lines.
    double inference_ms = 0;
    {
      const std::string err = service->stderr_text().substr(err0);
      static const std::regex kInference(R"(inference_ms=([0-9.]+))");
      for (auto it = std::sregex_iterator(err.begin(), err.end(), kInference); it != std::sregex_iterator(); ++it) {
        inference_ms += std::stod((*it)[1]);
      }
    }
    const double recorded = std::chrono::duration<double>(Clock::now() - t_rec).count();

    const auto t_stop = Clock::now();
    service->send({{"id", "stop"}, {"type", "stop-meeting-recording"}, {"recordingId", "bench"}});
    auto stopped = service->response("stop", 60s);
    g_stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_stop).count();
    if (!stopped || (*stopped)["ok"] != true) {
      state.SkipWithError("the meeting did not stop");
      return;
    }
    g_cpu_ms_per_s = pid > 0 ? (cpu1 - cpu0) * 1000.0 / recorded : -1;
    g_model_cpu_ms_per_s = pid > 0 ? (pools * 1000.0 + inference_ms) / recorded : -1;
    const fs::path me = work / "rec" / "audio" / "me.wav";
    g_audio_s = fs::exists(me) ? static_cast<double>(fs::file_size(me) - 44) / 2.0 / 16000.0 : 0;
    service->close_stdin();
    service->wait();
    state.SetIterationTime(g_stop_ms / 1000.0);
  }
}
BENCHMARK(BM_MeetingMicOnly60s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--scripted-model") continue;
    g_scripted_model = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  initialize_benchmarks(&argc, argv);
  if (!server_up()) {
    std::fprintf(stderr, "meeting_recording_bench: could not start the private sound server\n");
    server_down();
    return 1;
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  server_down();
  std::printf("meeting_start_latency_ms=%.1f\n", g_start_ms);
  std::printf("meeting_stop_latency_ms=%.1f\n", g_stop_ms);
  std::printf("meeting_cpu_ms_per_audio_s=%.2f\n", g_cpu_ms_per_s);
  std::printf("meeting_cpu_s_per_audio_s=%.3f\n", g_cpu_ms_per_s / 1000.0);
  std::printf("meeting_model_cpu_s_per_audio_s=%.3f\n", g_model_cpu_ms_per_s / 1000.0);
  std::printf("meeting_non_model_cpu_s_per_audio_s=%.3f\n", (g_cpu_ms_per_s - g_model_cpu_ms_per_s) / 1000.0);
  std::printf("meeting_idle_cpu_ms_per_s=%.2f\n", g_idle_cpu_ms_per_s);
  std::printf("meeting_cores=%ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("meeting_model=%s\n", g_scripted_model ? "scripted" : "bench");
  std::printf("meeting_me_wav_s=%.2f\n", g_audio_s);
  std::printf("meeting_system_audio=%s\n", g_system_audio.c_str());
  benchmark::Shutdown();
  return 0;
}
