// The dictation worker with the real recognition: the synthetic Parakeet model behind an interactive
// model handle and the real Silero detector, fed through the shared sample buffer.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/incremental.h"
#include "dictation/incremental_preview.h"
#include "engine/admission.h"
#include "engine/model_cache.h"
#include "support/dictation_audio.h"
#include "unit/engine/support.h"

namespace {

namespace fs = std::filesystem;
using voxmere::Result;
using voxmere::TranscriptionError;
using voxmere::engine::admission::INTERACTIVE_SESSIONS;
using voxmere::incremental::DictationHandle;
using voxmere::incremental::Incremental;
using voxmere::models::ModelId;
using voxmere::state::PartialSink;
using voxmere::state::PartialUpdate;
using namespace std::chrono_literals;

// Fixture: SetUp installs Parakeet v2 and a copy of the Silero model into the test's model
// directory, then makes a fresh shared sample buffer for the worker to read.
class DictationWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    models_.install("parakeet-tdt-0.6b-v2");
    fs::create_directories(models_.path() / "silero-vad");
    fs::copy_file(VOXMERE_SILERO_MODEL, models_.path() / "silero-vad" / "silero_vad_v4.onnx");
    buffer_ = std::make_shared<voxmere::audio::SharedSampleBuffer>();
    // INTERACTIVE_SESSIONS is a process-wide counter, so the tests check that it returns to this
    // reading rather than to zero.
    baseline_ = INTERACTIVE_SESSIONS.load();
  }

  // Spawns the real worker with preview at 16000 Hz over this fixture's buffer and model
  // directory; the partial sink is optional and absent by default.
  std::unique_ptr<DictationHandle> spawn(std::optional<PartialSink> sink = std::nullopt) {
    return DictationHandle::spawn_with_preview(buffer_, 16000, models_.path(), ModelId::ParakeetV2, std::move(sink));
  }
  // The worker reads the same buffer from its own thread, so samples are appended only while the
  // buffer's mutex is held.
  void push(std::span<const float> samples) {
    std::lock_guard lock(buffer_->mutex);
    buffer_->samples.insert(buffer_->samples.end(), samples.begin(), samples.end());
  }
  // The count can drop only after the worker thread has wound down, so this polls for up to 120 s
  // instead of checking once.
  bool sessions_back() {
    return engine_test::eventually([&] { return INTERACTIVE_SESSIONS.load() == baseline_; }, 120s);
  }

  engine_test::ModelDir models_;
  std::shared_ptr<voxmere::audio::SharedSampleBuffer> buffer_;
  std::uint64_t baseline_ = 0;
};

TEST_F(DictationWorker, SpeechFedWhileRecordingEndsInTheScriptedText) {
  const auto audio = dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR);
  auto worker = spawn();
  // Spawning alone raises the session count by exactly one, before any audio arrives.
  EXPECT_EQ(INTERACTIVE_SESSIONS.load(), baseline_ + 1);
  // Half a second at a time, as a microphone would deliver it (faster than real time).
  for (std::size_t pos = 0; pos < audio.size(); pos += 8000) {
    // 8000 samples at 16 kHz is half a second; the min trims the last piece, so for example 20000
    // samples go in as 8000, 8000 and 4000.
    push(std::span(audio).subspan(pos, std::min<std::size_t>(8000, audio.size() - pos)));
    // The short pause lets the worker take up pieces while more audio is still arriving, rather
    // than all of it at once.
    std::this_thread::sleep_for(5ms);
  }
  // finish ends the recording and returns the text recognised from everything pushed so far.
  auto text = worker->finish();
  ASSERT_TRUE(text.has_value()) << text.error().diagnostic();
  EXPECT_EQ(*text, dictation_test::kScriptedText);
  EXPECT_TRUE(sessions_back());
}

TEST_F(DictationWorker, StopRightAfterStartGivesEmptyText) {
  auto worker = spawn();
  // 400 samples is 25 ms at 16 kHz, a constant low-level signal that is expected to give empty
  // text rather than an error.
  push(std::vector<float>(400, 0.01f));
  auto text = worker->finish();
  ASSERT_TRUE(text.has_value()) << text.error().diagnostic();
  EXPECT_EQ(*text, "");
  EXPECT_TRUE(sessions_back());
}

// A chunk waiting for the model gives up when the dictation is cancelled, dropped or finished alike.
TEST_F(DictationWorker, CancelEndsAChunkWaitingForTheModel) {
  // The gate for ParakeetV2 is found by using the model id as an index into the admission table.
  auto& gate = voxmere::engine::MODEL_ADMISSION[static_cast<std::size_t>(ModelId::ParakeetV2)];
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "cancelled, then finished");
    // Arguments are (interactive, cancel flag, defer): a background holder with no cancel flag
    // keeps the gate occupied, so the worker's first chunk has to wait.
    auto held = gate.enter_with_policy(false, nullptr, false);
    ASSERT_TRUE(held.has_value());
    auto worker = spawn();
    push(dictation_test::scripted_fixture(VOXMERE_VAD_FIXTURE_DIR));
    // Continue only once the worker's chunk is counted as an interactive waiter, so the cancel or
    // drop below hits a chunk that is actually waiting.
    ASSERT_TRUE(engine_test::eventually([&] { return gate.snapshot().interactive_waiting == 1; }, 120s));
    if (drop) {
      // Dropping the handle without finish must also end the wait and release the session.
      worker.reset();
      EXPECT_TRUE(sessions_back());
    } else {
      worker->cancel_flag()->store(true);
      auto text = worker->finish();
      ASSERT_FALSE(text.has_value());
      // A cancelled dictation reports a model error rather than partial text.
      EXPECT_EQ(text.error(), TranscriptionError::model("config error: Dictation cancelled"));
      EXPECT_TRUE(sessions_back());
    }
    // In both paths no waiter is left behind; the held permit is released when the loop iteration
    // ends.
    EXPECT_EQ(gate.snapshot().interactive_waiting, 0u);
  }
}

// Each case replaces the Incremental builder so the worker thread ends early, once by returned
// error and once by exception.
TEST_F(DictationWorker, EveryEndOfTheThreadLowersTheSessionCount) {
  struct Case {
    const char* name;
    voxmere::incremental::IncrementalBuilder build;
    TranscriptionError expected;
  };
  const std::vector<Case> cases{
      {"build fails", [](auto, auto) -> Result<Incremental> {
         // The builder's error is passed through unchanged as the worker's result.
         return tl::make_unexpected(TranscriptionError::audio("no resampler"));
       }, TranscriptionError::audio("no resampler")},
      {"body throws", [](auto, auto) -> Result<Incremental> { throw std::runtime_error("boom"); },
       TranscriptionError::model("Dictation worker panicked")},
  };
  // A new model handle is made for each case, so one case's worker does not share it with the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<voxmere::engine::SharedModelHandle>(
        voxmere::engine::SharedModelHandle::create(models_.path(), ModelId::ParakeetV2));
    auto worker = DictationHandle::spawn(buffer_, model, std::make_shared<std::atomic<bool>>(false), c.build,
                                         std::nullopt);
    // Wait for the thread to end before finish, showing that the count drops when the thread ends,
    // not when finish is called.
    ASSERT_TRUE(engine_test::eventually([&] { return worker->thread_finished(); }, 120s));
    EXPECT_EQ(INTERACTIVE_SESSIONS.load(), baseline_);
    // finish after the thread has already ended still returns that thread's error; an exception is
    // mapped to "Dictation worker panicked".
    auto result = worker->finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Records what reached the partial sink.
struct SinkLog {
  std::vector<std::pair<PartialUpdate::Kind, std::string>> updates;
  // The sink captures this, so the SinkLog must outlive every use of the sink it returns.
  PartialSink sink() {
    return [this](const PartialUpdate& u) { updates.emplace_back(u.kind, std::string(u.text)); };
  }
};

class FailingPreview final : public voxmere::incremental::preview::Preview {
 public:
  // Succeeds good_feeds times and then fails; the destructor sets *dropped so a test can see that
  // its owner discarded it.
  explicit FailingPreview(int good_feeds, bool* dropped) : good_(good_feeds), dropped_(dropped) {}
  ~FailingPreview() override { *dropped_ = true; }
  Result<void> feed(std::span<const float>) override {
    // Post-decrement: with 2, the first and second calls pass (2 > 0, 1 > 0) and the third and
    // later calls fail.
    if (good_-- > 0) return {};
    return tl::make_unexpected(TranscriptionError::model("preview broke"));
  }

 private:
  int good_;
  bool* dropped_;
};

// Recognition that always returns 0 from feed and "done" from finish, so a test can check that
// preview trouble leaves the final text alone.
class SilentRecognition final : public voxmere::incremental::Recognition {
 public:
  Result<std::uint64_t> feed(const orvane::SpeechModel&, std::span<const float>) override { return 0; }
  Result<std::string> finish(const orvane::SpeechModel&, std::span<const float>) override { return "done"; }
};

TEST_F(DictationWorker, APreviewThatFailsReportsOnceAndTheDictationGoesOn) {
  SinkLog log;
  bool dropped = false;
  auto resampler = voxmere::audio::streaming::StreamingResampler::create(16000);
  ASSERT_TRUE(resampler.has_value());
  Incremental incremental(std::move(*resampler), std::make_unique<SilentRecognition>(),
                          std::make_unique<FailingPreview>(2, &dropped), log.sink());
  auto model = voxmere::engine::SharedModelHandle::create(models_.path(), ModelId::ParakeetV2);
  // 1600 samples is 100 ms at 16 kHz; all zeros, since only the preview's failure is being tested.
  const std::vector<float> piece(1600, 0.0f);
  // The third feed makes the preview fail, yet every feed of the dictation still succeeds, and the
  // two later feeds send no further report.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(incremental.feed(model, piece).has_value());
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(incremental.has_preview());
  // Exactly one update, of kind Failed and carrying the preview's own message.
  ASSERT_EQ(log.updates.size(), 1u);
  EXPECT_EQ(log.updates[0], std::pair(PartialUpdate::Kind::Failed, std::string("preview broke")));
  auto text = incremental.finish(model);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "done");
}

// A preview runner that throws as an allocation would.
class ThrowingRunner final : public voxmere::engine::parakeet_preview::PreviewRunner {
 public:
  // Throws std::bad_alloc on every call, whatever input it is given.
  voxmere::engine::parakeet_preview::RunResult run_cached(std::span<const float>, std::uint64_t, std::uint64_t,
                                                          const voxmere::engine::parakeet_preview::BufferedState&,
                                                          const std::shared_ptr<voxmere::engine::parakeet_preview::PreviewAttempt>&,
                                                          voxmere::engine::parakeet_preview::PreviewScratch&) override {
    throw std::bad_alloc();
  }
};

// Stubs for begin_preview: the capture does nothing on shutdown, and the worker never reports its
// thread finished and gives empty text from finish.
class IdleCapture final : public voxmere::state::DictationCapture {
 public:
  void shutdown() override {}
};
class IdleWorker final : public voxmere::state::DictationWorker {
 public:
  bool thread_finished() const override { return false; }
  Result<std::string> finish() override { return std::string(); }
  std::shared_ptr<std::atomic<bool>> cancel_flag() const override { return cancel_; }
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The preview worker's thread dies of an exception: that is the preview's failure, reported once as
// "partial-error" through the calendar session's own sink, and the final text is untouched.
TEST_F(DictationWorker, APreviewRunnerThatThrowsFailsThePreviewOnceAndLeavesTheFinalText) {
  using namespace voxmere::engine::parakeet_preview::worker;
  // A state with ParakeetV2 selected, whose session events arrive as strings on the channel's
  // receiving end.
  auto state = std::make_shared<voxmere::state::TranscriptionState>();
  state->set_selected_model(ModelId::ParakeetV2);
  auto channel = voxmere::util::make_channel<std::string>();
  auto& events = channel.first;
  auto& received = channel.second;
  std::optional<PartialSink> sink;
  // The factory stores the sink the state hands it, so the test can give that same sink to its own
  // Incremental; g is formatted as the generation in the expected event below.
  const auto g = state->begin_preview(
      std::make_unique<IdleCapture>(),
      [&](ModelId, std::optional<PartialSink> given) -> std::unique_ptr<voxmere::state::DictationWorker> {
        sink = std::move(given);
        return std::make_unique<IdleWorker>();
      },
      "cal", events);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(sink.has_value());

  // The preview worker runs the throwing runner on its own thread.
  auto worker = PreviewWorker::start(std::make_unique<ThrowingRunner>(), {}, PreviewWindow{},
                                     std::chrono::steady_clock::now(), std::nullopt, nullptr);
  // The signal is taken before the worker is moved into over_worker, so the test can still read
  // its failure afterwards.
  auto signal = worker->signal();
  auto resampler = voxmere::audio::streaming::StreamingResampler::create(16000);
  ASSERT_TRUE(resampler.has_value());
  Incremental incremental(std::move(*resampler), std::make_unique<SilentRecognition>(),
                          voxmere::incremental::preview::over_worker(std::move(worker)), *sink);
  auto model = voxmere::engine::SharedModelHandle::create(models_.path(), ModelId::ParakeetV2);
  const std::vector<float> piece(1600, 0.0f);
  // Enough for the first job (20,480 samples); then the dictation goes on feeding until it notices.
  std::vector<std::string> lines;
  // Feed, drain events and repeat until the Incremental notices the dead preview and drops it.
  ASSERT_TRUE(engine_test::eventually(
      [&] {
        EXPECT_TRUE(incremental.feed(model, piece).has_value());
        while (auto line = received.try_recv()) lines.push_back(*line);
        return !incremental.has_preview();
      },
      60s));
  {
    std::lock_guard lock(signal->mutex);
    // The thread's exception is kept as the failure text, and no job is left queued.
    EXPECT_EQ(signal->failure, std::optional<std::string>("Preview failed: std::bad_alloc"));
    EXPECT_FALSE(signal->queued);
  }
  // Twenty more feeds after the drop must neither fail nor produce another event.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(incremental.feed(model, piece).has_value());
  while (auto line = received.try_recv()) lines.push_back(*line);
  // Exactly one partial-error line for session "cal"; the doubled braces are fmt escapes for
  // literal braces in the JSON.
  EXPECT_EQ(lines, (std::vector<std::string>{fmt::format(
                       R"({{"event":"partial-error","generation":{},"message":"Live words are unavailable for this )"
                       R"(recording. Finish recording for the complete transcription.","sessionId":"cal"}})",
                       *g)}));
  auto text = incremental.finish(model);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "done");
}

TEST_F(DictationWorker, BuildingTheRecognitionPerModel) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // An installed Parakeet model gets its live preview.
  SinkLog log;
  // At 48000 Hz with Parakeet installed, the preview starts and the sink receives nothing while it
  // is set up.
  auto parakeet = Incremental::with_preview(48000, models_.path(), ModelId::ParakeetV2, cancel, log.sink());
  ASSERT_TRUE(parakeet.has_value()) << parakeet.error().diagnostic();
  EXPECT_TRUE(parakeet->has_preview());
  EXPECT_TRUE(log.updates.empty());
  // A preview that cannot start (its model is not installed) is one failure to the sink; the
  // dictation still gets its recognition.
  SinkLog failed;
  // ParakeetV3 is not installed here: the Incremental is still built, without a preview, and the
  // sink gets exactly one Failed update.
  auto missing = Incremental::with_preview(48000, models_.path(), ModelId::ParakeetV3, cancel, failed.sink());
  ASSERT_TRUE(missing.has_value()) << missing.error().diagnostic();
  EXPECT_FALSE(missing->has_preview());
  ASSERT_EQ(failed.updates.size(), 1u);
  EXPECT_EQ(failed.updates[0].first, PartialUpdate::Kind::Failed);

  // create for Moonshine fails with notLoaded, because its model files are not in this directory.
  auto moonshine = Incremental::create(16000, models_.path(), ModelId::MoonshineTinyEn, cancel);
  ASSERT_FALSE(moonshine.has_value());
  EXPECT_EQ(moonshine.error().code, "notLoaded");
  // The native stream opens on the cached model, whose files are not here.
  EXPECT_EQ(moonshine.error().message,
            "Model moonshine-tiny-en is not ready (state: not-downloaded). Download it first.");

  // A sample rate of 0 is refused as an audio error, not as a model error.
  auto bad_rate = Incremental::create(0, models_.path(), ModelId::ParakeetV2, cancel);
  ASSERT_FALSE(bad_rate.has_value());
  EXPECT_EQ(bad_rate.error().code, "audioError");
}

}  // namespace
