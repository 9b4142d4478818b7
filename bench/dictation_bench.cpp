// Dictation's stop-to-text latency and its cost while recording: ten seconds of speech with pauses,
// fed at real time at 48 kHz into the real dictation worker (resampler, Silero VAD v4, chunking, the
// scaled Parakeet benchmark model behind an interactive model handle), then stopped as a stop request
// would. Model time is read from the service's own timing lines, placed by marker lines that this
// program queues on the same log at the start, at the stop and once the text has arrived: the log
// keeps their order, so a run's line falls on the right side of the stop whatever the reading thread's
// delay. A run in flight at the stop counts after the stop only with its part after it. Figures
// (medians of the rounds; stop-to-text with its spread):
//   dictation_stop_to_text_ms[_min|_max]  stop request to its response line on standard output
//   dictation_model_ms_after_stop         model inference between the stop and the text (the last
//                                         chunk, and the rest of a run in flight at the stop)
//   dictation_service_cost_ms[_min|_max]  the difference: the service's own part of the wait
//   dictation_rounds_with_run_in_flight_at_stop   how many rounds stopped during an inference
//   dictation_cpu_ms_per_audio_sec   process CPU per second of dictation while recording
//   dictation_model_ms_per_audio_sec model inference's wall time (per second of dictation)
//   dictation_model_cpu_ms_per_audio_sec  model inference's CPU: its pool threads' CPU time (read
//                                    from /proc) and the CPU time of the thread that runs it, inside
//                                    the runs
//   dictation_other_cpu_ms_per_audio_sec  the rest (CPU less model CPU): resampling, voice
//                                    activity, chunking, threads
//   vad_session_builds_first_dictation    Silero sessions built by the first dictation
//   vad_session_builds_per_dictation      and by each later one (the loaded model's session is kept)
// A plain dictation runs no live preview. Rounds of a calendar session's dictation, whose live
// preview runs beside the final text, follow; its preview's model stages are timed on their own
// (an observer on the preview's stages, otherwise the worker exactly as spawn_with_preview builds it):
//   dictation_with_preview_stop_to_text_ms[_min|_max], dictation_with_preview_cpu_ms_per_audio_sec,
//   dictation_with_preview_model_ms_per_audio_sec     final-text inference (per second of dictation)
//   dictation_with_preview_preview_model_ms_per_audio_sec  the preview's model stages
//   dictation_with_preview_model_cpu_ms_per_audio_sec the model's CPU, the preview's runs included
//   dictation_with_preview_other_cpu_ms_per_audio_sec the rest (CPU less model CPU): resampling, voice
//                                                     activity, chunking, the preview's ring and threads
// Nothing is pinned: the model's pools hold one thread per core, and CPU is compared with CPU.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dictation/capture.h"
#include "dictation/incremental.h"
#include "dictation/incremental_preview.h"
#include "engine/engine.h"
#include "engine/model_cache.h"
#include "engine/parakeet_preview/worker.h"
#include "orvane/onnx/session.h"
#include "orvane/vad/silero.h"
#include "service/process_start.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kDictationSecs = 10.0;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Lines written to a file descriptor, each with the time it was read.
class LineTap {
 public:
  explicit LineTap(int fd) : fd_(fd) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    saved_ = dup(fd);
    dup2(p[1], fd);
    close(p[1]);
    read_fd_ = p[0];
    reader_ = std::thread([this] { run(); });
  }
  ~LineTap() {
    fflush(nullptr);
    dup2(saved_, fd_);  // closes the pipe's last write end: the reader sees its end
    reader_.join();
    close(read_fd_);
    close(saved_);
  }
  std::vector<std::pair<Clock::time_point, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void run() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) return;
      const auto at = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(at, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  int fd_;
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

class NullCapture final : public voxmere::state::DictationCapture {
 public:
  void shutdown() override {}
};

std::vector<float> speech_48k_mono() {
  const std::string dir = std::string(VOXMERE_BENCH_WORK_DIR) + "/speech";
  const std::string file = dir + "/speech_48k_stereo.f32";
  if (!fs::exists(file)) {
    const std::string cmd = std::string(VOXMERE_SOURCE_DIR) + "/scripts/fixtures/make_speech_fixture.sh '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "speech fixture generation failed\n");
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<float> stereo;
  in.seekg(0, std::ios::end);
  stereo.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * sizeof(float)));
  std::vector<float> mono(std::min<std::size_t>(stereo.size() / 2, static_cast<std::size_t>(kDictationSecs * kRate)));
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
  return mono;
}

fs::path model_dir() {
  const fs::path dir = fs::path(VOXMERE_BENCH_WORK_DIR) / "dictation-models";
  const fs::path model = dir / "parakeet-tdt-0.6b-v2";
  if (!fs::exists(model / "vocab.txt")) {
    fs::create_directories(model);
    for (const auto& f : fs::directory_iterator(fs::path(VOXMERE_BENCH_WORK_DIR) / "parakeet-bench")) {
      fs::copy_file(f.path(), model / f.path().filename(), fs::copy_options::overwrite_existing);
    }
    fs::create_directories(dir / "silero-vad");
    fs::copy_file(fs::path(VOXMERE_THIRD_PARTY_DIR) / "models" / "silero_vad.onnx",
                  dir / "silero-vad" / "silero_vad_v4.onnx", fs::copy_options::overwrite_existing);
  }
  return dir;
}

struct Figures {
  std::vector<double> stop_to_text, model_after_stop, service_cost, cpu_per_sec, model_per_sec, preview_per_sec,
      model_cpu_per_sec, other_cpu_per_sec;
  int rounds_with_run_in_flight = 0;
  std::vector<std::uint64_t> vad_sessions;  // built during each dictation
};
Figures g_figures, g_preview_figures;

// Milliseconds spent in the live preview's model stages so far.
struct PreviewModelTime {
  std::mutex mutex;
  double ms = 0;
  double read() {
    std::lock_guard lock(mutex);
    return ms;
  }
};

// The dictation worker as DictationHandle::spawn_with_preview builds it, with an observer on its
// preview's model stages.
std::unique_ptr<voxmere::state::DictationWorker> spawn_observed(std::shared_ptr<voxmere::audio::SharedSampleBuffer> samples,
                                                                const fs::path& models,
                                                                std::optional<voxmere::state::PartialSink> sink,
                                                                const std::shared_ptr<PreviewModelTime>& time) {
  namespace inc = voxmere::incremental;
  using namespace voxmere::engine::parakeet_preview;
  const auto model_id = voxmere::models::ModelId::ParakeetV2;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto handle = voxmere::engine::SharedModelHandle::create(models, model_id);
  handle.admission = voxmere::engine::AdmissionClass::Interactive;
  handle.cancel = cancel;
  auto model = std::make_shared<const voxmere::engine::SharedModelHandle>(std::move(handle));
  const PreviewObserver observer = std::make_shared<const PreviewObserver::element_type>(
      [time](orvane::onnx::parakeet::controlled_run::PreviewStage, bool begins, double seconds) {
        if (begins) return;
        std::lock_guard lock(time->mutex);
        time->ms += seconds * 1e3;
      });
  inc::IncrementalBuilder build = [models, model_id, observer](inc::CancelFlag cancel,
                                                               std::optional<voxmere::state::PartialSink> sink)
      -> voxmere::Result<inc::Incremental> {
    if (!sink) return inc::Incremental::create(kRate, models, model_id, std::move(cancel));
    auto resampler = voxmere::audio::streaming::StreamingResampler::create(kRate);
    if (!resampler) return tl::make_unexpected(resampler.error());
    auto recognition = inc::open_chunked_recognition(models);
    if (!recognition) return tl::make_unexpected(recognition.error());
    auto texts = std::make_shared<const worker::PreviewSink::element_type>(
        [sink = *sink](std::uint64_t, const BufferedState&, const std::string& text, double) {
          sink(voxmere::state::PartialUpdate::live(text));
        });
    auto preview = worker::PreviewWorker::create(models, model_id, worker::PreviewWindow{}, Clock::now(), observer,
                                                 std::move(texts));
    if (!preview) return tl::make_unexpected(preview.error());
    return inc::Incremental(std::move(*resampler), std::move(*recognition), inc::preview::over_worker(std::move(*preview)),
                            std::move(sink));
  };
  return inc::DictationHandle::spawn(std::move(samples), std::move(model), std::move(cancel), std::move(build),
                                     std::move(sink));
}

const std::regex kInference(R"(interactive=true model_wait_ms=[0-9.]+ inference_ms=([0-9.]+))");

using Lines = std::vector<std::pair<Clock::time_point, std::string>>;

// Where the marker line `marker` was read; lines.size() when it was not.
std::size_t find_marker(const Lines& lines, const std::string& marker) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].second.find(marker) != std::string::npos) return i;
  }
  return lines.size();
}

struct ModelTime {
  double before_stop = 0;   // inference while recording
  double after_stop = 0;    // inference between the stop and the text
  bool run_in_flight = false;
};

// Adds up the inference lines between the start and text markers, split at the stop marker. A line
// after the stop marker was queued after the stop; of its run, what lies after the stop is at most the
// time from the stop to the line's reading (reading never comes before the writing), the rest came
// before the stop.
ModelTime model_time(const Lines& lines, std::size_t start, std::size_t stop, std::size_t text,
                     Clock::time_point t_stop) {
  ModelTime t;
  for (std::size_t i = start + 1; i < text; ++i) {
    std::smatch m;
    if (!std::regex_search(lines[i].second, m, kInference)) continue;
    const double ms = std::stod(m[1]);
    if (i < stop) {
      t.before_stop += ms;
      continue;
    }
    const double after = std::clamp(ms_between(t_stop, lines[i].first), 0.0, ms);
    t.after_stop += after;
    t.before_stop += ms - after;
    t.run_in_flight = t.run_in_flight || after < ms;
  }
  return t;
}

// Argument 0: a plain dictation; 1: a calendar session's, with the live preview.
void BM_dictation_stop_to_text(benchmark::State& bench) {
  const bool with_preview = bench.range(0) != 0;
  Figures& figures = with_preview ? g_preview_figures : g_figures;
  const auto audio = speech_48k_mono();
  const fs::path models = model_dir();
  auto state = std::make_shared<voxmere::state::TranscriptionState>();
  state->set_selected_model(voxmere::models::ModelId::ParakeetV2);
  auto [events, received] = voxmere::util::make_channel<std::string>();
  // Warm the model cache once, as the selection does. The threads it leaves are the model's pools.
  const std::set<long> before_load = bench_run::thread_ids();
  (void)voxmere::engine::load_model(models, voxmere::models::ModelId::ParakeetV2);
  std::set<long> pools;
  for (long tid : bench_run::thread_ids()) {
    if (!before_load.contains(tid)) pools.insert(tid);
  }

  int round = 0;
  for (auto _ : bench) {
    ++round;
    LineTap err(2);
    LineTap out(1);
    const std::string start_marker = "bench-marker start " + std::to_string(round);
    const std::string stop_marker = "bench-marker stop " + std::to_string(round);
    const std::string text_marker = "bench-marker text " + std::to_string(round);
    auto buffer = std::make_shared<voxmere::audio::SharedSampleBuffer>();
    auto preview_time = std::make_shared<PreviewModelTime>();
    voxmere::state::WorkerSpawner spawn = [&](voxmere::models::ModelId model, std::optional<voxmere::state::PartialSink> sink)
        -> std::unique_ptr<voxmere::state::DictationWorker> {
      if (with_preview) return spawn_observed(buffer, models, std::move(sink), preview_time);
      return voxmere::incremental::DictationHandle::spawn_with_preview(buffer, kRate, models, model, std::move(sink));
    };
    const std::uint64_t sessions0 = orvane::vad::silero::SileroModel::sessions_built();
    voxmere::util::write_stderr_line(start_marker);
    const bool begun = with_preview ? state->begin_preview(std::make_unique<NullCapture>(), spawn, "bench", events).has_value()
                                    : state->begin_recording(std::make_unique<NullCapture>(), spawn).has_value();
    if (!begun) std::abort();
    const auto t_start = Clock::now();
    const double cpu0 = cpu_ms();
    const double pools0 = bench_run::cpu_seconds_of(pools);
    const std::uint64_t runs0 = orvane::onnx::session::built_sessions_run_cpu_nanoseconds();
    // 10 ms pieces at real time, as a microphone delivers them.
    for (std::size_t pos = 0, n = 0; pos < audio.size(); pos += kRate / 100, ++n) {
      {
        std::lock_guard lock(buffer->mutex);
        const auto end = std::min(audio.size(), pos + kRate / 100);
        buffer->samples.insert(buffer->samples.end(), audio.begin() + static_cast<std::ptrdiff_t>(pos),
                               audio.begin() + static_cast<std::ptrdiff_t>(end));
      }
      std::this_thread::sleep_until(t_start + std::chrono::milliseconds(10 * (n + 1)));
    }
    const double cpu1 = cpu_ms();
    const double pools1 = bench_run::cpu_seconds_of(pools);
    const std::uint64_t runs1 = orvane::onnx::session::built_sessions_run_cpu_nanoseconds();
    const double preview_ms = preview_time->read();
    const auto t_stop = Clock::now();
    voxmere::util::write_stderr_line(stop_marker);
    voxmere::capture::finalize_recording(state, events, std::string("stop"), std::nullopt,
                                         voxmere::capture::TextDelivery::Response);
    Clock::time_point t_text{};
    while (t_text == Clock::time_point{}) {
      for (const auto& [at, line] : out.lines()) {
        if (line.find("\"id\":\"stop\"") != std::string::npos) t_text = at;
      }
      if (t_text == Clock::time_point{}) std::this_thread::sleep_for(100us);
    }
    // Every run behind the text logged its line before the text was sent: all of them are queued ahead
    // of this marker. Wait until the marker has been read.
    voxmere::util::write_stderr_line(text_marker);
    (void)voxmere::util::flush_stderr(std::chrono::milliseconds(10000));
    Lines err_lines = err.lines();
    for (const auto deadline = Clock::now() + 10s;
         find_marker(err_lines, text_marker) == err_lines.size() && Clock::now() < deadline; err_lines = err.lines()) {
      std::this_thread::sleep_for(100us);
    }
    const std::size_t start = find_marker(err_lines, start_marker);
    const std::size_t stop = find_marker(err_lines, stop_marker);
    const std::size_t text = find_marker(err_lines, text_marker);
    if (start >= stop || stop >= text || text == err_lines.size()) {
      std::fprintf(stderr, "marker lines missing or out of order in round %d\n", round);
      std::abort();
    }
    figures.vad_sessions.push_back(orvane::vad::silero::SileroModel::sessions_built() - sessions0);
    const double stop_to_text = ms_between(t_stop, t_text);
    bench.SetIterationTime(stop_to_text / 1e3);
    const ModelTime model = model_time(err_lines, start, stop, text, t_stop);
    figures.stop_to_text.push_back(stop_to_text);
    figures.model_after_stop.push_back(model.after_stop);
    figures.service_cost.push_back(stop_to_text - model.after_stop);
    figures.rounds_with_run_in_flight += model.run_in_flight ? 1 : 0;
    figures.cpu_per_sec.push_back((cpu1 - cpu0) / kDictationSecs);
    figures.model_per_sec.push_back(model.before_stop / kDictationSecs);
    figures.preview_per_sec.push_back(preview_ms / kDictationSecs);
    const double model_cpu = ((pools1 - pools0) * 1e3 + static_cast<double>(runs1 - runs0) / 1e6) / kDictationSecs;
    figures.model_cpu_per_sec.push_back(model_cpu);
    figures.other_cpu_per_sec.push_back((cpu1 - cpu0) / kDictationSecs - model_cpu);
    while (received.try_recv()) {
    }
  }
}
BENCHMARK(BM_dictation_stop_to_text)->Arg(0)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dictation_stop_to_text)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  voxmere::service::configure_process();
  initialize_benchmarks(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using bench_rounds::median;
  const double cpu = median(g_figures.cpu_per_sec);
  const double model = median(g_figures.model_per_sec);

  bench_rounds::print_spread("dictation_stop_to_text_ms", g_figures.stop_to_text, 3, "dictation_stop_to_text_ms");
  std::printf("dictation_model_ms_after_stop=%.3f\n", median(g_figures.model_after_stop));
  bench_rounds::print_spread("dictation_service_cost_ms", g_figures.service_cost, 3, "dictation_service_cost_ms");
  std::printf("dictation_rounds_with_run_in_flight_at_stop=%d\n", g_figures.rounds_with_run_in_flight);
  std::printf("dictation_cpu_ms_per_audio_sec=%.2f\n", cpu);
  std::printf("dictation_model_ms_per_audio_sec=%.2f\n", model);
  std::printf("dictation_model_cpu_ms_per_audio_sec=%.2f\n", median(g_figures.model_cpu_per_sec));
  std::printf("dictation_other_cpu_ms_per_audio_sec=%.2f\n", median(g_figures.other_cpu_per_sec));
  std::printf("dictation_cores=%ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  const auto& built = g_figures.vad_sessions;
  if (!built.empty()) {
    std::uint64_t later = 0;
    for (std::size_t i = 1; i < built.size(); ++i) later += built[i];
    std::printf("vad_session_builds_first_dictation=%llu\n", static_cast<unsigned long long>(built.front()));
    std::printf("vad_session_builds_per_dictation=%.2f\n",
                built.size() > 1 ? static_cast<double>(later) / static_cast<double>(built.size() - 1) : 0.0);
  }
  const Figures& p = g_preview_figures;
  if (!p.cpu_per_sec.empty()) {
    const double p_cpu = median(p.cpu_per_sec), p_model = median(p.model_per_sec), p_steps = median(p.preview_per_sec);

    bench_rounds::print_spread("dictation_with_preview_stop_to_text_ms", p.stop_to_text, 3,
                               "dictation_with_preview_stop_to_text_ms");
    std::printf("dictation_with_preview_cpu_ms_per_audio_sec=%.2f\n", p_cpu);
    std::printf("dictation_with_preview_model_ms_per_audio_sec=%.2f\n", p_model);
    std::printf("dictation_with_preview_preview_model_ms_per_audio_sec=%.2f\n", p_steps);
    std::printf("dictation_with_preview_model_cpu_ms_per_audio_sec=%.2f\n", median(p.model_cpu_per_sec));
    std::printf("dictation_with_preview_other_cpu_ms_per_audio_sec=%.2f\n", median(p.other_cpu_per_sec));
  }
  return 0;
}
