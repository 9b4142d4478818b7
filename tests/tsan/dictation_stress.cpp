// A bounded stress of dictation under ThreadSanitizer: starts, stops, cancels and owner checks race
// each other and the threads of every recording (capture, worker, monitor with its watchdog,
// finalizer) on one dictation state, with a scripted microphone that feeds itself. It must finish (no
// deadlock), leave the state idle and every worker ended.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/capture.h"
#include "engine/admission.h"
#include "support/fake_input_facility.h"
#include "tsan/progress_watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxmere::engine::admission::INTERACTIVE_SESSIONS;
using voxmere::models::ModelId;
using voxmere::state::RecordingStatus;
namespace fake = voxmere::testing::fake_audio;

fs::path make_model_dir() {
  fs::path dir = fs::temp_directory_path() / ("dictation-stress-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, dir / "parakeet-tdt-0.6b-v2" / f);
  }
  fs::create_directories(dir / "silero-vad");
  fs::copy_file(VOXMERE_SILERO_MODEL, dir / "silero-vad" / "silero_vad_v4.onnx");
  return dir;
}

voxmere::request::Request request(const std::string& type, std::mt19937& rng) {
  voxmere::request::Request r;
  r.id = type;
  r.type = type;
  switch (rng() % 4) {
    case 0: r.max_duration_secs = 0; break;  // the watchdog stops it at the first tick
    case 1:
      r.partial_mode = voxmere::request::PartialMode::Calendar;
      r.session_id = "cal";
      break;
    default: break;
  }
  return r;
}

// Threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(DictationStress, StartStopCancelAndMonitorRaceToAnIdleEnd) {
  // Responses go to standard output; keep them out of the log.
  const int saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  const fs::path models = make_model_dir();
  // Slow is not stuck: every request, event and ended session is progress.
  tsan_stress::ProgressWatchdog watchdog("dictation");
  auto mic = std::make_shared<fake::FakeDevice>("Mic", fake::InputConfig{2, 48000, fake::SampleFormat::F32, {}});
  fake::StreamScript script;
  script.auto_feed = 0.02f;
  mic->set_script(script);
  fake::ScopedFakeHost host({mic}, mic);

  auto state = std::make_shared<voxmere::state::TranscriptionState>();
  state->set_selected_model(ModelId::ParakeetV2);
  auto [events, received] = voxmere::util::make_channel<std::string>();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> drained{0};
  std::thread drain([&, rx = std::move(received)]() mutable {
    for (;;) {
      if (rx.recv_for(20ms)) {
        drained.fetch_add(1);
        watchdog.step("an event");
      } else if (done.load()) {
        return;
      }
    }
  });

  const auto until = std::chrono::steady_clock::now() + 6s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      while (std::chrono::steady_clock::now() < until) {
        switch (rng() % 5) {
          case 0:
          case 1: voxmere::capture::start_recording(request("start-recording", rng), models, state, events); break;
          case 2:
            if (state->owns_capture(std::nullopt, std::nullopt)) {
              voxmere::capture::finalize_recording(state, events, std::string("stop"), std::nullopt,
                                                   voxmere::capture::TextDelivery::Events);
            } else {
              voxmere::capture::finalize_recording(state, events, std::string("stop"), state->generation(),
                                                   voxmere::capture::TextDelivery::Response);
            }
            break;
          case 3: state->finish(); break;
          default:
            (void)state->recording_status();
            (void)state->recording_elapsed();
            (void)state->owns_capture(std::string("cal"), state->generation());
            break;
        }
        watchdog.step("a request");
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      }
    });
  }
  for (auto& th : threads) th.join();

  // Whatever is left is cancelled; every worker then ends on its own (a worker still building its
  // recognition finishes that first, which is slow under ThreadSanitizer).
  state->finish();
  const auto status_after_cancel = state->recording_status();
  // However long that takes: each session that ends is progress, and the watchdog ends a wait that
  // sees none.
  for (auto left = INTERACTIVE_SESSIONS.load(); left != 0; left = INTERACTIVE_SESSIONS.load()) {
    std::this_thread::sleep_for(10ms);
    if (INTERACTIVE_SESSIONS.load() < left) watchdog.step("a dictation session ended");
  }
  const auto sessions_left = INTERACTIVE_SESSIONS.load();
  // The monitors of the last recordings see the end at their next tick.
  while (threads_named("speech-monitor") != 0) std::this_thread::sleep_for(10ms);
  watchdog.step("the monitors ended");
  const auto status_at_end = state->recording_status();
  done.store(true);
  drain.join();

  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(null_fd);
  EXPECT_EQ(status_after_cancel, RecordingStatus::Idle);
  EXPECT_EQ(sessions_left, 0u);
  EXPECT_EQ(status_at_end, RecordingStatus::Idle);
  EXPECT_GT(drained.load(), 0u);
  std::printf("dictation_stress_events=%llu\n", static_cast<unsigned long long>(drained.load()));
  fs::remove_all(models);
}

}  // namespace
