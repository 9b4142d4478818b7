// The recording slot against the scripted facility, for what a real sound server cannot be made to
// do on cue: a microphone whose stop takes a while, so a cancel can arrive while the stop finalizes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "meeting/meeting.h"
#include "support/fake_input_facility.h"
#include "support/process.h"

namespace voxmere::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::fake_audio;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

fs::path make_models(const fs::path& root) {
  const fs::path models = root / "models";
  fs::create_directories(models / "parakeet-tdt-0.6b-v2");
  for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    fs::copy_file(fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / f, models / "parakeet-tdt-0.6b-v2" / f);
  }
  fs::create_directories(models / "silero-vad");
  fs::copy_file(VOXMERE_SILERO_MODEL, models / "silero-vad" / "silero_vad_v4.onnx");
  return models;
}

// The cancel answers at once and leaves the files to the running finalize; when it ends, the stop
// discards the recording and says so instead of reporting files that are gone.
TEST(MeetingLifecycle, CancelWhileTheStopFinalizesDiscardsWhenTheFinalizeEnds) {
  testing::TempDir tmp;
  auto mic = std::make_shared<FakeDevice>("Mic", config(1, 16000));
  StreamScript script;
  script.auto_feed = 0.0f;
  script.auto_feed_frames = 1600;
  script.auto_feed_period = 100ms;
  script.discard_delay = 1500ms;  // the microphone takes its time to stop
  mic->set_script(script);
  ScopedFakeHost host({mic}, mic);
  auto [events, event_rx] = util::make_channel<std::string>();

  MeetingState state;
  const fs::path dir = tmp / "rec";
  ASSERT_TRUE(state.reserve_start("r", dir).has_value());
  auto started = state.start_recording_reserved(
      StartOptions{"r", dir, true, models::ModelId::ParakeetV2, std::nullopt, make_models(tmp.path())}, events);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(*started, "unavailable");
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "spool"); }, 120s));

  auto stopping = std::async(std::launch::async, [&] { return state.stop_recording("r", events); });
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.cancel_recording("r").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // no wait on the finalize (>1.2 s more)
  EXPECT_TRUE(fs::exists(dir / "spool"));                   // nothing deleted under it
  auto stopped = stopping.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "busy");
  EXPECT_EQ(stopped.error().message, "Meeting recording was cancelled while it was finalizing");
  EXPECT_FALSE(fs::exists(dir));
  // The slot is free and the cancelled id matches nothing any more.
  EXPECT_TRUE(state.cancel_recording("r").has_value());
  EXPECT_EQ(state.stop_recording("r", events).error().message, "No matching meeting recording in progress");
}

TEST(MeetingLifecycle, DiscardingNeverTouchesTheUsersFilesOrARoot) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "meeting";
  fs::create_directories(dir / "spool" / "me");
  fs::create_directories(dir / "audio");
  for (const char* f : {"transcript.jsonl", "transcript.md", "audio/me.wav", "audio/mixed.wav", "audio/mine.wav",
                        "spool/me/seg-0000.wav", "notes.txt"}) {
    std::ofstream(dir / f) << "x";
  }
  discard_recording_files(dir, true);
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "audio" / "mine.wav"));
  EXPECT_FALSE(fs::exists(dir / "spool"));
  EXPECT_FALSE(fs::exists(dir / "transcript.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "audio" / "me.wav"));
  fs::remove(dir / "notes.txt");
  fs::remove(dir / "audio" / "mine.wav");
  discard_recording_files(dir, true);
  EXPECT_FALSE(fs::exists(dir));
  for (const char* refused : {"", "/", "/..", "//"}) discard_recording_files(refused, true);  // no effect, no crash
  EXPECT_TRUE(fs::exists("/tmp"));
}

}  // namespace
}  // namespace voxmere::meeting
