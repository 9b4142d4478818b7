// Model handles on the process-wide cache and gates: what each admission class runs, the short-input
// rule, the timing line, cancellation, deferral, and leases that keep a model from being unloaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/engine.h"
#include "engine/model_cache.h"
#include "support.h"
#include "support/blocked_write.h"

namespace {

using namespace std::chrono_literals;
using engine_test::eventually;
using engine_test::ModelDir;
using engine_test::scripted_audio;
using engine_test::StderrCapture;
using orvane::error::TranscribeError;
using voxmere::TranscriptionError;
using voxmere::engine::AdmissionClass;
using voxmere::engine::MODEL_ADMISSION;
using voxmere::engine::MODEL_CACHE;
using voxmere::engine::SharedModelHandle;
using voxmere::engine::admission::INTERACTIVE_SESSIONS;
using voxmere::models::ModelId;

constexpr ModelId V2 = ModelId::ParakeetV2;
constexpr ModelId V3 = ModelId::ParakeetV3;
// Matches one whole timing line: the interactive flag, then the model wait and the inference time
// in milliseconds with exactly three decimals, then the newline. A run that logged twice would
// therefore count as 2.
const std::regex kTimingLine(R"(\[speech-timing\] interactive=(true|false) model_wait_ms=\d+\.\d{3} inference_ms=\d+\.\d{3}\n)");

// Counts the non-overlapping matches of `re` over the whole text by walking an sregex_iterator to
// its end.
std::size_t count_lines(const std::string& text, const std::regex& re) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Each test starts and ends with an empty process-wide cache, so models loaded by one test never
// show up in another test's entries_of counts or leases.
class ModelHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
  static void clear_cache() {
    // The cache is shared by every thread of the process, so it is replaced only under its own
    // mutex.
    std::lock_guard lock(MODEL_CACHE.mutex);
    MODEL_CACHE.cache = {};
  }
  // Counts cache entries carrying `id`. A count above 1 would mean one model was loaded twice.
  static std::size_t entries_of(ModelId id) {
    std::lock_guard lock(MODEL_CACHE.mutex);
    std::size_t n = 0;
    for (const auto& e : MODEL_CACHE.cache.entries) n += e.id == id;
    return n;
  }
  // Every handle is built on this test's model directory. The admission class is set on the handle
  // after create returns.
  SharedModelHandle handle(ModelId id, AdmissionClass admission) {
    auto h = SharedModelHandle::create(models_.path(), id);
    h.admission = admission;
    return h;
  }
  ModelDir models_;
};

TEST_F(ModelHandleTest, InteractiveInputsUnderATenthOfASecondAreNotRun) {
  // Nothing is installed: 1599 samples never reach the model, 1600 try to load it.
  auto h = handle(V2, AdmissionClass::Interactive);
  StderrCapture capture;
  // 1599 samples is one short of 1600, a tenth of a second at 16000 samples per second. It comes
  // back as a success holding an empty result, without looking for the model.
  auto short_result = h.transcribe_raw(std::vector<float>(1599, 0.0f), {});
  ASSERT_TRUE(short_result);
  EXPECT_EQ(*short_result, orvane::TranscriptionResult{});
  // At 1600 samples the handle tries to load the model, and fails only because nothing is
  // installed. That puts the boundary between 1599 and 1600.
  auto long_result = h.transcribe_raw(std::vector<float>(1600, 0.0f), {});
  ASSERT_FALSE(long_result);
  EXPECT_EQ(long_result.error(), TranscribeError::config(
                                     "Model parakeet-tdt-0.6b-v2 is not ready (state: not-downloaded). Download it first."));
  // No run happened, so no timing line; the gate is as it was.
  EXPECT_EQ(capture.text(), "");
  // The failed load left the first admission gate unoccupied.
  EXPECT_FALSE(MODEL_ADMISSION[0].snapshot().occupied);

  // A background handle has no short-input rule.
  auto background = handle(V2, AdmissionClass::Background);
  // Ten samples fail here too, so a background handle went on to the model instead of returning an
  // empty result.
  EXPECT_FALSE(background.transcribe_raw(std::vector<float>(10, 0.0f), {}));
}

TEST_F(ModelHandleTest, EachClassRunsTheModelAndLogsOneTimingLine) {
  models_.install("parakeet-tdt-0.6b-v2");
  struct Row {
    AdmissionClass admission;
    std::size_t lead;  // interactive runs add 250 ms of silence, the others run the samples as given
    const char* flag;
  };
  // For the interactive row, 1120 samples of lead plus the 4000 samples of leading silence make
  // 5120, which is 4 frames of 1280. The scripted frame therefore lands where the other rows place
  // it with no lead.
  for (Row row : {Row{AdmissionClass::Interactive, engine_test::kPaddedLead, "true"},
                  Row{AdmissionClass::Background, 0, "false"}, Row{AdmissionClass::Deferred, 0, "false"}}) {
    auto h = handle(V2, row.admission);
    StderrCapture capture;
    // Token ids 1, 2, 3 read "Hello, world".
    auto result = h.transcribe_raw(scripted_audio({1, 2, 3}, row.lead), {});
    std::string err = capture.text();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "Hello, world");
    EXPECT_EQ(count_lines(err, kTimingLine), 1u) << err;
    // The trailing space pins the flag's whole value.
    EXPECT_NE(err.find(std::string("interactive=") + row.flag + " "), std::string::npos) << err;
  }
  // All three classes ran on a single cache entry, so the model was loaded once and then reused.
  EXPECT_EQ(entries_of(V2), 1u);
  // After every run, neither gate is still holding a permit.
  for (auto* gate : {&MODEL_ADMISSION[0], &voxmere::engine::BACKGROUND_ADMISSION}) {
    EXPECT_FALSE(gate->snapshot().occupied);
  }
}

TEST_F(ModelHandleTest, AFailedRunKeepsTheLibraryErrorAndStillLogs) {
  // The replacement encoder makes the run fail inside inference, and the kind of that error must
  // survive to the caller.
  models_.install("parakeet-tdt-0.6b-v3", "encoder-long-length.onnx");
  for (AdmissionClass admission : {AdmissionClass::Interactive, AdmissionClass::Background}) {
    auto h = handle(V3, admission);
    StderrCapture capture;
    auto result = h.transcribe_raw(scripted_audio({1}), {});
    std::string err = capture.text();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TranscribeError::Kind::Inference);
    // A failed run writes exactly one timing line, the same as a successful one.
    EXPECT_EQ(count_lines(err, kTimingLine), 1u) << err;
  }
}

// A host that never reads standard error: the run still returns (its timing line waits in the log
// queue), and neither its model nor its permits are held by a logger.
TEST_F(ModelHandleTest, AStalledStandardErrorHoldsNoLockOrPermit) {
  models_.install("parakeet-tdt-0.6b-v2");
  // Loading first keeps a reference, so the test can later probe the model's mutex. The run then
  // finds the model already cached.
  auto model = voxmere::engine::load_model_cached(models_.path(), V2);
  ASSERT_TRUE(model);
  test_common::UnreadStderr unread;
  voxmere::log_speech("before the run");
  // Waits until a thread of this process sits blocked writing to standard error, so the stall is
  // in place before the run starts.
  ASSERT_TRUE(eventually([] { return test_common::thread_blocked_in_write(::getpid(), STDERR_FILENO); }, 30s));

  std::atomic<bool> done{false};
  std::thread run([&] {
    auto result = handle(V2, AdmissionClass::Interactive).transcribe_raw(scripted_audio({1, 2, 3}), {});
    EXPECT_TRUE(result);
    done = true;
  });
  const bool returned = eventually([&] { return done.load(); }, 60s);
  // try_lock succeeds only when nobody holds the model's lock, and the lock is given back at once.
  bool model_free = (*model)->mutex.try_lock();
  if (model_free) (*model)->mutex.unlock();
  // Both probes are taken before draining, while standard error is still stalled.
  bool gate_free = !MODEL_ADMISSION[0].snapshot().occupied;
  // Draining what was queued lets the blocked writer finish. Only then can the thread be joined
  // and the timing line be checked.
  const std::string logged = unread.drain();
  run.join();
  EXPECT_TRUE(returned) << "the run waited for standard error";
  EXPECT_TRUE(model_free) << "the model lock is held while logging";
  EXPECT_TRUE(gate_free) << "the admission permit is held while logging";
  EXPECT_NE(logged.find("[speech-timing] interactive=true model_wait_ms="), std::string::npos) << logged;
}

TEST_F(ModelHandleTest, CancelledDictationStopsWaitingForTheModel) {
  auto h = handle(V2, AdmissionClass::Interactive);
  h.cancel = std::make_shared<std::atomic<bool>>(false);
  // The holder occupies the first gate, so the dictation has to queue behind it.
  auto holder = MODEL_ADMISSION[0].enter_with_policy(false, nullptr, false);
  std::optional<orvane::TranscribeResult> result;
  // 16000 samples is well above the short-input rule, so the call reaches the gate and waits
  // there.
  std::thread dictation([&] { result = h.transcribe_raw(std::vector<float>(16000, 0.0f), {}); });
  // Cancelling only once the dictation is counted as an interactive waiter ensures the
  // cancellation hits the wait itself.
  ASSERT_TRUE(eventually([] { return MODEL_ADMISSION[0].snapshot().interactive_waiting == 1; }));
  h.cancel->store(true);
  dictation.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), TranscribeError::config("Dictation cancelled"));
  auto s = MODEL_ADMISSION[0].snapshot();
  // The cancelled waiter took itself off both waiting counts.
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.interactive_waiting, 0u);
  // The holder's permit is released only after the checks, so the gate stayed occupied throughout
  // the cancellation.
  holder.reset();
}

TEST_F(ModelHandleTest, DeferredWorkWaitsForTheLastDictationButLiveMeetingWorkDoesNot) {
  models_.install("parakeet-tdt-0.6b-v2");
  // With no lead, token 3 alone reads "world".
  auto samples = scripted_audio({3}, 0);
  // Counts as one open dictation session. The background run below goes ahead regardless.
  INTERACTIVE_SESSIONS.fetch_add(1);
  auto live = handle(V2, AdmissionClass::Background).transcribe_raw(samples, {});
  ASSERT_TRUE(live) << live.error().to_string();
  EXPECT_EQ(live->text, "world");

  std::atomic<bool> done{false};
  std::thread deferred([&] {
    auto r = handle(V2, AdmissionClass::Deferred).transcribe_raw(samples, {});
    EXPECT_TRUE(r);
    done = true;
  });
  // 200 ms in, the deferred run must still be waiting while the session count is 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  // Dropping the count back to 0 releases the deferred run. If it were not released, the join
  // below would never return.
  INTERACTIVE_SESSIONS.fetch_sub(1);
  deferred.join();
  EXPECT_TRUE(done.load());
}

TEST_F(ModelHandleTest, LeasesAndRunningInferenceKeepAModelFromUnloading) {
  const auto busy = TranscriptionError::busy("Model is in use by a recording or transcription");
  models_.install("parakeet-tdt-0.6b-v2");
  ASSERT_TRUE(voxmere::engine::load_model(models_.path(), V2));
  {
    auto h = handle(V2, AdmissionClass::Deferred);
    // The copy is a second handle on the same model and holds its own lease.
    auto copy = std::make_optional(h);
    // While any handle on the model exists, unloading it fails as busy.
    EXPECT_EQ(voxmere::engine::unload_model(V2).error(), busy);
    { SharedModelHandle gone = std::move(h); }
    EXPECT_EQ(voxmere::engine::unload_model(V2).error(), busy);  // the copy still pins it
    // The last handle is dropped here.
    copy.reset();
  }
  // A model reference held outside the cache (a running inference) refuses too.
  auto ref = voxmere::engine::load_model_cached(models_.path(), V2);
  ASSERT_TRUE(ref);
  EXPECT_EQ(voxmere::engine::unload_model(V2).error(), busy);
  // Replacing the reference with an error releases the last model reference held outside the
  // cache.
  ref = tl::make_unexpected(TranscriptionError{});
  EXPECT_TRUE(voxmere::engine::unload_model(V2));
  // The successful unload also removed the model's cache entry.
  EXPECT_EQ(entries_of(V2), 0u);
  EXPECT_TRUE(voxmere::engine::unload_model(V2));  // not loaded: fine
}

TEST_F(ModelHandleTest, SelectingTheDictationModelFreesOtherUnleasedModels) {
  models_.install("parakeet-tdt-0.6b-v2");
  models_.install("parakeet-tdt-0.6b-v3");
  ASSERT_TRUE(voxmere::engine::load_model(models_.path(), V2));
  ASSERT_TRUE(voxmere::engine::load_model(models_.path(), V3));
  // Choosing V3 for dictation drops V2 from the cache, because no handle leases V2.
  voxmere::engine::set_interactive_model(V3);
  EXPECT_EQ(entries_of(V2), 0u);
  EXPECT_EQ(entries_of(V3), 1u);
  // A leased model survives the switch.
  ASSERT_TRUE(voxmere::engine::load_model(models_.path(), V2));
  // Creating a handle is enough to lease V2 through the next switch.
  auto lease = handle(V2, AdmissionClass::Background);
  voxmere::engine::set_interactive_model(V3);
  EXPECT_EQ(entries_of(V2), 1u);
  // Unloading the dictation model clears the choice, so it can be evicted again later.
  EXPECT_TRUE(voxmere::engine::unload_model(V3));
  std::lock_guard lock(MODEL_CACHE.mutex);
  // Unloading V3 cleared the cache's dictation choice.
  EXPECT_FALSE(MODEL_CACHE.cache.interactive);
}

TEST_F(ModelHandleTest, CapabilitiesByModel) {
  struct Row {
    ModelId id;
    std::string_view name;
    std::string_view engine;
    bool timestamps;
    std::uint32_t leading;
  };
  // Parakeet's 250 ms of leading silence is 4000 samples at 16000 per second. The Moonshine row
  // gets none.
  for (Row row : {Row{V2, "Parakeet", "parakeet", true, 250}, Row{V3, "Parakeet", "parakeet", true, 250},
                  Row{ModelId::MoonshineTinyEn, "Moonshine Tiny", "moonshine", false, 0}}) {
    auto h = handle(row.id, AdmissionClass::Deferred);
    auto caps = h.capabilities();
    EXPECT_EQ(caps.display_name, row.name);
    EXPECT_EQ(caps.engine_id, row.engine);
    ASSERT_EQ(caps.languages.size(), 1u);
    EXPECT_EQ(caps.languages[0], "en");
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.supports_timestamps, row.timestamps);
    EXPECT_FALSE(caps.supports_streaming);
    EXPECT_FALSE(caps.supports_language_detection);
    EXPECT_EQ(h.default_leading_silence_ms(), row.leading);
    EXPECT_EQ(h.default_trailing_silence_ms(), 0u);
  }
}

}  // namespace
