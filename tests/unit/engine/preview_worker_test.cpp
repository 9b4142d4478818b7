// The Parakeet live-preview worker: window scheduling over its ring, retries after cancellation,
// failures and shutdown, with a scripted runner; and the model-backed runner on the generated
// Parakeet-shaped model under the admission gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "engine/admission.h"
#include "engine/model_cache.h"
#include "engine/parakeet_preview.h"
#include "engine/parakeet_preview/worker.h"
#include "support.h"
#include "support/parakeet_script.h"

namespace {

using namespace voxmere::engine::parakeet_preview;
using namespace voxmere::engine::parakeet_preview::worker;
using engine_test::eventually;
using voxmere::models::ModelId;

// Records one call of the scripted runner. first_sample is -1 when the window is empty; otherwise,
// because Harness::feed numbers samples by stream position, it gives the window's first sample in
// the stream.
struct Job {
  std::size_t size;
  std::uint64_t offset;
  std::uint64_t owned;
  std::uint64_t base_frame;
  float first_sample;
};

// Decodes nothing; moves base_frame on by `owned` and names the text after the revision. Jobs can be
// held back, failed once, or cancelled once to exercise the worker.
class ScriptedRunner final : public PreviewRunner {
 public:
  // Shared between the test and the worker's thread, under `mutex`. `released` wakes jobs being
  // held.
  struct Shared {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<Job> jobs;
    int hold = 0;            // jobs to hold until released
    bool cancel_once = false;
    bool fail_once = false;
    bool block_until_cancelled = false;
    int scratch_reused = 0;
  };
  explicit ScriptedRunner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  RunResult run_cached(std::span<const float> samples, std::uint64_t offset, std::uint64_t owned,
                       const BufferedState& state, const std::shared_ptr<PreviewAttempt>& attempt,
                       PreviewScratch& scratch) override {
    std::unique_lock lock(shared_->mutex);
    shared_->jobs.push_back({samples.size(), offset, owned, state.base_frame, samples.empty() ? -1.0f : samples[0]});
    // Counts the calls whose scratch was already marked by an earlier call. The worker retrying
    // with the same scratch shows up here.
    if (scratch.owner) ++shared_->scratch_reused;
    scratch.owner = state.base_frame;
    // The lock is dropped while polling for cancellation every millisecond, so the test can still
    // read jobs.
    if (shared_->block_until_cancelled) {
      lock.unlock();
      while (!attempt->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return orvane::error::fail(orvane::error::TranscribeError::inference("stopped"));
    }
    if (shared_->hold > 0) {
      // A held job resumes when the test releases it or when its attempt is cancelled.
      shared_->released.wait(lock, [&] { return shared_->hold == 0 || attempt->cancelled(); });
    }
    // Cancels its own attempt and then fails, which the worker is expected to treat as a retry.
    if (shared_->cancel_once) {
      shared_->cancel_once = false;
      attempt->cancel();
      return orvane::error::fail(orvane::error::TranscribeError::inference("runtime stopped"));
    }
    if (shared_->fail_once) {
      shared_->fail_once = false;
      return orvane::error::fail(orvane::error::TranscribeError::inference("broken"));
    }
    // On success, base_frame moves on by `owned`, and the text names the new base_frame. From base
    // 0 with 8 owned, that gives "text 8".
    BufferedState next = state;
    next.base_frame += owned;
    return std::pair{std::move(next), "text " + std::to_string(next.base_frame)};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct SinkCalls {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> calls;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

struct Harness {
  explicit Harness(std::uint64_t base_frame = 0) {
    BufferedState initial;
    initial.base_frame = base_frame;
    // The sink holds its own copy of the `calls` pointer, so the record it writes into stays alive
    // as long as the sink does.
    auto sink = std::make_shared<const std::function<void(std::uint64_t, const BufferedState&, const std::string&,
                                                            double)>>(
        [calls = calls](std::uint64_t revision, const BufferedState&, const std::string& text, double) {
          std::lock_guard lock(calls->mutex);
          calls->calls.emplace_back(revision, text);
        });
    // The runner shares `runner` with the harness, which lets the test script and inspect it while
    // the worker runs it.
    worker = PreviewWorker::start(std::make_unique<ScriptedRunner>(runner), std::move(initial), PreviewWindow{},
                                  std::chrono::steady_clock::now(), std::nullopt, sink);
  }
  // Feeds samples numbered from where the stream is, so a job's first sample names its start.
  void feed(std::size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), static_cast<float>(fed));
    fed += count;
    worker->feed(samples);
  }
  std::vector<Job> jobs() {
    std::lock_guard lock(runner->mutex);
    return runner->jobs;
  }
  void release() {
    {
      std::lock_guard lock(runner->mutex);
      runner->hold = 0;
    }
    runner->released.notify_all();
  }
  // `written` counts the samples the worker has taken in, read under the signal's mutex.
  std::uint64_t written() {
    std::lock_guard lock(worker->signal()->mutex);
    return worker->signal()->written;
  }

  std::shared_ptr<ScriptedRunner::Shared> runner = std::make_shared<ScriptedRunner::Shared>();
  std::shared_ptr<SinkCalls> calls = std::make_shared<SinkCalls>();
  std::unique_ptr<PreviewWorker> worker;
  std::size_t fed = 0;
};

TEST(PreviewWorker, WindowsFollowTheStreamWithContextAndLookAhead) {
  Harness h;
  // 20479 samples is one short of 16 frames of 1280. The first window needs all 16 frames: 8 owned
  // plus 8 more after them. So no job runs yet.
  h.feed(20'479);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(h.jobs().empty());
  h.feed(1);
  ASSERT_TRUE(eventually([&] { return h.calls->size() == 1; }));
  // Brings the stream to 30720 samples, which is 24 frames. That is enough for the window at
  // base_frame 8.
  h.feed(30'720 - 20'480);
  ASSERT_TRUE(eventually([&] { return h.calls->size() == 2; }));
  // Up to base_frame 80 and one step past it: 10 more jobs.
  h.feed(98 * 1280 - 30'720);
  ASSERT_TRUE(eventually([&] { return h.calls->size() == 11; }));
  const auto jobs = h.jobs();
  ASSERT_EQ(jobs.size(), 11u);
  EXPECT_EQ(jobs[0].size, 20'480u);
  EXPECT_EQ(jobs[0].offset, 0u);
  EXPECT_EQ(jobs[0].first_sample, 0.0f);
  EXPECT_EQ(jobs[1].size, 30'720u);
  EXPECT_EQ(jobs[1].offset, 8u);
  EXPECT_EQ(jobs[1].base_frame, 8u);
  EXPECT_EQ(jobs[10].base_frame, 80u);
  // 122880 samples is 96 frames. With an offset of 80, the window at base 80 still starts at
  // sample 0, holding 80 frames of context.
  EXPECT_EQ(jobs[10].size, 122'880u);
  EXPECT_EQ(jobs[10].offset, 80u);
  EXPECT_EQ(jobs[10].first_sample, 0.0f);
  for (const Job& job : jobs) EXPECT_EQ(job.owned, 8u);
  std::lock_guard lock(h.calls->mutex);
  // The eleventh call, at revision 11, moved base 80 on by 8 owned frames to 88.
  EXPECT_EQ(h.calls->calls.back(), (std::pair<std::uint64_t, std::string>{11, "text 88"}));
}

TEST(PreviewWorker, ASlowPreviewThatFallsOutOfTheRingFailsForGood) {
  // The stream's state starts at base_frame 92.
  Harness h(92);
  {
    std::lock_guard lock(h.runner->mutex);
    h.runner->hold = 1;
  }
  h.feed(250'000);  // the job for frame 92 is held while the stream runs on
  ASSERT_TRUE(eventually([&] { return h.jobs().size() == 1; }));
  // The worker kept taking samples while the job was held.
  EXPECT_EQ(h.written(), 250'000u);
  h.release();
  ASSERT_TRUE(eventually([&] { return h.worker->failure().has_value(); }));
  // The requested range is 96 frames of 1280, ending at frame 116. The ring kept only samples
  // 26000 through 250000, so the start of that window is gone and the worker stops for good.
  EXPECT_EQ(*h.worker->failure(), "Preview backlog: requested=25600..148480 retained=26000..250000");
  // Only the held job reached the sink.
  EXPECT_EQ(h.calls->size(), 1u);
  h.feed(50'000);
  // Once the worker has failed, feeding no longer adds samples.
  EXPECT_EQ(h.written(), 250'000u);
}

TEST(PreviewWorker, ACancelledJobIsRetriedWithItsScratchAndAnotherErrorFails) {
  Harness h;
  {
    std::lock_guard lock(h.runner->mutex);
    h.runner->cancel_once = true;
  }
  h.feed(20'480);
  ASSERT_TRUE(eventually([&] { return h.calls->size() == 1; }));
  // The cancelled attempt was retried. That makes two runner calls but only one sink call.
  EXPECT_EQ(h.jobs().size(), 2u);
  EXPECT_EQ(h.runner->scratch_reused, 1);
  {
    std::lock_guard lock(h.calls->mutex);
    EXPECT_EQ(h.calls->calls[0], (std::pair<std::uint64_t, std::string>{1, "text 8"}));
  }
  {
    std::lock_guard lock(h.runner->mutex);
    h.runner->fail_once = true;
  }
  // 8 more frames make 24, enough for the window at base 8. That job fails with an ordinary error,
  // which is not retried.
  h.feed(10'240);
  ASSERT_TRUE(eventually([&] { return h.worker->failure().has_value(); }));
  EXPECT_EQ(*h.worker->failure(), "inference error: broken");
  EXPECT_EQ(h.calls->size(), 1u);
}

TEST(PreviewWorker, DroppingTheWorkerCancelsTheRunningStepWithoutASinkCall) {
  Harness h;
  {
    std::lock_guard lock(h.runner->mutex);
    h.runner->block_until_cancelled = true;
  }
  h.feed(20'480);
  ASSERT_TRUE(eventually([&] { return h.jobs().size() == 1; }));
  auto signal = h.worker->signal();
  // Dropping the worker has to cancel the running step. Until it does, the scripted runner keeps
  // polling.
  h.worker.reset();
  EXPECT_TRUE(signal->closed);
  EXPECT_EQ(h.calls->size(), 0u);
  // No new job was started after the cancelled one.
  EXPECT_EQ(h.jobs().size(), 1u);
}

TEST(PreviewWorker, FeedingAfterCloseChangesNothing) {
  Harness h;
  {
    std::lock_guard lock(h.worker->signal()->mutex);
    // The signal is closed directly, without going through the worker.
    h.worker->signal()->closed = true;
  }
  h.feed(30'000);
  EXPECT_EQ(h.written(), 0u);
}

// The model-backed runner on the generated model.
class PreviewBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
  static void clear_cache() {
    std::lock_guard lock(voxmere::engine::MODEL_CACHE.mutex);
    voxmere::engine::MODEL_CACHE.cache = {};
  }
  engine_test::ModelDir models_;
};

TEST_F(PreviewBackendTest, RunsAStepAndARetryReusesTheEncodedWindow) {
  models_.install("parakeet-tdt-0.6b-v2");
  auto backend = PreviewBackend::create(models_.path(), ModelId::ParakeetV2);
  ASSERT_TRUE(backend) << backend.error().message;
  auto initial = (*backend)->initial();
  ASSERT_TRUE(initial) << initial.error().message;

  parakeet_script::Script script(16);
  script.tokens(1, {1, 2}).tokens(5, {3, 4});
  PreviewScratch scratch;
  // Counts the session runs made on this thread. Differences between readings measure how much one
  // call did.
  auto& stats = orvane::onnx::session::thread_run_stats();

  // An attempt cancelled as it enters: nothing is computed, nothing is kept.
  auto cancelled = std::make_shared<PreviewAttempt>();
  cancelled->cancel();
  // An attempt cancelled before the call is refused.
  auto refused = (*backend)->run_cached(script.samples(), 0, 8, *initial, cancelled, scratch);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(cancelled->cancelled());

  auto attempt = std::make_shared<PreviewAttempt>();
  const auto before = stats.calls;
  auto result = (*backend)->run_cached(script.samples(), 0, 8, *initial, attempt, scratch);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->second, "Hello, world!");
  EXPECT_EQ(result->first.base_frame, 8u);
  const auto first_calls = stats.calls - before;
  ASSERT_TRUE(scratch.encoded);

  // Run again on the same scratch: only decoder steps, no preprocessing or encoding.
  auto again = std::make_shared<PreviewAttempt>();
  const auto before_retry = stats.calls;
  auto retry = (*backend)->run_cached(script.samples(), 0, 8, *initial, again, scratch);
  ASSERT_TRUE(retry) << retry.error().to_string();
  EXPECT_EQ(retry->second, "Hello, world!");
  // The retry made 2 fewer runs than the first call.
  EXPECT_EQ(stats.calls - before_retry, first_calls - 2);

  // A scratch filled for another state is refused; a window too short for its frames too.
  BufferedState moved = *initial;
  // The scratch was filled for base_frame 0, so a state at 8 no longer owns it.
  moved.base_frame = 8;
  auto other = (*backend)->run_cached(script.samples(), 0, 8, moved, std::make_shared<PreviewAttempt>(), scratch);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "inference error: Preview scratch owner changed");
  PreviewScratch fresh;
  // A fresh scratch, so only the frame ownership is at fault here.
  auto short_window = (*backend)->run_cached(script.samples(), 10, 8, *initial, std::make_shared<PreviewAttempt>(),
                                             fresh);
  ASSERT_FALSE(short_window);
  EXPECT_EQ(short_window.error().to_string(), "inference error: Invalid frame ownership");
  // None of these runs left a preview registered on the gate.
  EXPECT_FALSE(voxmere::engine::MODEL_ADMISSION[0].snapshot().registered_preview.has_value());
}

TEST_F(PreviewBackendTest, AnotherEntrantCancelsTheRegisteredPreview) {
  models_.install("parakeet-tdt-0.6b-v2");
  auto& gate = voxmere::engine::MODEL_ADMISSION[0];
  auto attempt = std::make_shared<PreviewAttempt>();
  // Entering as a preview registers the attempt on the gate.
  auto permit = gate.enter_preview(attempt);
  ASSERT_TRUE(permit);
  // The entrant's permit is dropped as soon as it is granted.
  std::thread entrant([&] { auto other = gate.enter_with_policy(true, nullptr, false); });
  // The entrant cancelled the registered preview while it was waiting for its permit.
  ASSERT_TRUE(eventually([&] { return attempt->cancelled(); }));
  // The entrant gets in only once the preview's permit is released. The join below depends on it.
  permit.reset();
  entrant.join();
  // Removes the attempt from the gate's registration after the test.
  gate.forget_preview(attempt);
}

TEST_F(PreviewBackendTest, AModelWhoseBlankIsNotTheKnownOneFailsThePreview) {
  // The v3 model's blank is 8192; the generated model's is 1024.
  models_.install("parakeet-tdt-0.6b-v3");
  auto backend = PreviewBackend::create(models_.path(), ModelId::ParakeetV3);
  ASSERT_TRUE(backend) << backend.error().message;
  auto initial = (*backend)->initial();
  ASSERT_TRUE(initial);
  parakeet_script::Script script(16);
  PreviewScratch scratch;
  auto result = (*backend)->run_cached(script.samples(), 0, 8, *initial, std::make_shared<PreviewAttempt>(), scratch);
  ASSERT_FALSE(result);
  // The check against the model's vocabulary fails the run before any text is produced.
  EXPECT_EQ(result.error().to_string(), "inference error: Preview blank id 8192 does not match the model's vocabulary");
}

}  // namespace
