// The recording slot against the scripted facility, for what a real sound server cannot be made to
// do on cue: a microphone whose stop takes a while, so a cancel can arrive while the stop finalizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "meeting/meeting.h"
#include "support/fake_input_facility.h"
#include "support/process.h"
#include "unit/meeting/support.h"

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

// A recording whose microphone says the scripted speech while the model is held by someone else: the
// "me" pipeline spools the speech and then waits inside its first model call.
class HeldModelRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    mic_->set_script(StreamScript{});
    // Silence until the model is held (the start loads the model through its gate), then the speech.
    feeder_ = std::thread([this] {
      auto stream = mic_->wait_playing(1, 10s);
      if (!stream) return;
      while (!speak_ && !stop_feed_) {
        if (!stream->deliver_f32(std::vector<float>(160, 0.0f))) return;
        std::this_thread::sleep_for(10ms);
      }
      const auto& speech = meeting_test::scripted_speech().samples;
      for (std::size_t at = 0; at < speech.size() && !stop_feed_; at += 1600) {
        const std::size_t n = std::min<std::size_t>(1600, speech.size() - at);
        if (!stream->deliver_f32(std::vector<float>(speech.begin() + at, speech.begin() + at + n))) return;
        std::this_thread::sleep_for(2ms);
      }
    });
    ASSERT_TRUE(state_.reserve_start("r", dir_).has_value());
    auto started = state_.start_recording_reserved(
        StartOptions{"r", dir_, true, models::ModelId::ParakeetV2, std::nullopt, make_models(tmp_.path())}, events_);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    held_ = engine::MODEL_ADMISSION[0].enter_with_policy(true, nullptr, false);
    ASSERT_TRUE(held_.has_value());
    speak_ = true;
    ASSERT_TRUE(wait_for([] { return engine::MODEL_ADMISSION[0].snapshot().waiting > 0; }, 60s));
  }
  void TearDown() override {
    held_.reset();
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    // Every thread of the recording has let go of the model before the test's objects go.
    EXPECT_TRUE(wait_for(
        [] {
          std::lock_guard lock(engine::MODEL_CACHE.mutex);
          return !engine::MODEL_CACHE.cache.has_live_lease(models::ModelId::ParakeetV2);
        },
        60s));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = event_rx_.try_recv()) out.push_back(*e);
    return out;
  }
  // Lets the model go and waits until the recording's threads have all ended.
  void release_and_settle() {
    held_.reset();
    ASSERT_TRUE(wait_for(
        [] {
          std::lock_guard lock(engine::MODEL_CACHE.mutex);
          return !engine::MODEL_CACHE.cache.has_live_lease(models::ModelId::ParakeetV2);
        },
        60s));
  }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "rec";
  std::shared_ptr<FakeDevice> mic_ = std::make_shared<FakeDevice>("Mic", config(1, 16000));
  ScopedFakeHost host_{{mic_}, mic_};
  std::pair<protocol::EventSender, util::Receiver<std::string>> channel_ = util::make_channel<std::string>();
  protocol::EventSender& events_ = channel_.first;
  util::Receiver<std::string>& event_rx_ = channel_.second;
  MeetingState state_;
  std::optional<engine::admission::Permit> held_;
  std::atomic<bool> stop_feed_{false};
  std::atomic<bool> speak_{false};
  std::thread feeder_;
};

// The cancel does not wait for the stuck model call; once the call returns, the pipeline neither
// writes its line nor sends its chunk, and the folder the start created stays gone.
TEST_F(HeldModelRecording, CancelAnswersAtOnceAndNothingIsWrittenOrSentAfterIt) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(state_.cancel_recording("r").has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  // Answered while the model call it would otherwise wait for is still held.
  EXPECT_GT(engine::MODEL_ADMISSION[0].snapshot().waiting, 0u);
  std::cout << "cancel_with_held_model_ms="
            << std::chrono::duration<double, std::milli>(took).count() << std::endl;
  // The cancel's own thread takes the files back, without waiting for the model call either.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(dir_); }, 60s));
  EXPECT_GT(engine::MODEL_ADMISSION[0].snapshot().waiting, 0u);
  drain();  // everything sent before the cancel answered

  release_and_settle();
  EXPECT_FALSE(fs::exists(dir_));
  for (const auto& e : drain()) ADD_FAILURE() << "event after the cancel: " << e;
}

// A finalize that times out leaves its pipeline running; past the fence it adds nothing to the files
// the stop salvaged and sends nothing.
TEST_F(HeldModelRecording, AfterTheFinalizeTimeOutThePipelineWritesNothing) {
  auto stopped = state_.stop_recording("r", events_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "timeoutError");
  // The salvage kept the spooled audio.
  ASSERT_TRUE(fs::exists(dir_ / "audio" / "me.wav"));
  const auto salvaged = fs::file_size(dir_ / "audio" / "me.wav");
  const bool had_transcript = fs::exists(dir_ / "transcript.jsonl");
  const auto transcript_size = had_transcript ? fs::file_size(dir_ / "transcript.jsonl") : 0;
  drain();

  release_and_settle();
  EXPECT_EQ(fs::file_size(dir_ / "audio" / "me.wav"), salvaged);
  EXPECT_EQ(fs::exists(dir_ / "transcript.jsonl"), had_transcript);
  if (had_transcript) {
    EXPECT_EQ(fs::file_size(dir_ / "transcript.jsonl"), transcript_size);
  }
  EXPECT_FALSE(fs::exists(dir_ / "spool"));
  for (const auto& e : drain()) ADD_FAILURE() << "event after the time-out: " << e;
}

// The path checks every operation shares: a NUL, an empty folder or the root under any spelling.
TEST(RecordingDirCheck, RefusesNulEmptyAndRootUnderEverySpelling) {
  testing::TempDir tmp;
  fs::create_directory_symlink("/", tmp / "to-root");
  struct Case {
    std::string value;
    const char* message;  // none: accepted
  };
  const Case cases[] = {{std::string("a\0b", 3), "dir must not contain a NUL character"},
                        {"", "dir must not be empty"},
                        {".", "dir must not be empty"},
                        {"./", "dir must not be empty"},
                        {"a/..", "dir must not be empty"},
                        {"/", "dir must not be the root folder"},
                        {"//", "dir must not be the root folder"},
                        {"/./..//", "dir must not be the root folder"},
                        {(tmp / "to-root").string(), "dir must not be the root folder"},
                        {(tmp / "to-root" / "").string(), "dir must not be the root folder"},
                        {(tmp / "rec" / "").string(), nullptr},
                        {"relative/rec", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto checked = checked_recording_dir("dir", c.value, TranscriptionError::model);
    if (!c.message) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), TranscriptionError::model(c.message));
  }
  auto source = checked_path_field("sourcePath", std::string("talk.wav\0/x", 11), TranscriptionError::audio);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), TranscriptionError::audio("sourcePath must not contain a NUL character"));
}

}  // namespace
}  // namespace voxmere::meeting
