/*
 * Runs the live preview. feed writes captured samples into the Signal's ring under its mutex and
 * calls schedule, which copies a window of ring audio into a job once the next step's audio is
 * written. The thread started by start waits on the condition variable, takes the job and runs it
 * without the lock. On success it stores the new state, raises the revision, calls the sink and
 * schedules the next job. A cancelled attempt puts the same job back, scratch included. Other
 * errors and thrown exceptions set failure, which stops both scheduling and feeding. The
 * destructor closes the signal, cancels the running attempt and joins the thread.
 */
#include "engine/parakeet_preview/worker.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.h"

namespace voxmere::engine::parakeet_preview::worker {

void Signal::schedule(const PreviewWindow& window) {
  if (queued || closed || failure) return;
  const std::uint64_t f = state.base_frame;
  // With the default window and base_frame 0, end is (0 + 8 + 8) * 1280 = 20480 samples.
  const std::uint64_t end = (f + window.step + window.right) * kFrameSamples;
  if (written < end) return;
  // Left context is clipped at the start of the audio. For base_frame 100 and left 80, start is 20
  // * 1280 = 25600.
  const std::uint64_t start = f < window.left ? 0 : (f - window.left) * kFrameSamples;
  // retained is the oldest sample still present in the ring; anything before it has been
  // overwritten.
  const std::uint64_t retained = written > kRingSamples ? written - kRingSamples : 0;
  // Fails when the window's start has already been overwritten, or when the window is longer than
  // the whole ring.
  if (start < retained || end - start > kRingSamples) {
    failure = fmt::format("Preview backlog: requested={}..{} retained={}..{}", start, end, retained, written);
    return;
  }
  Window job;
  job.owned = window.step;
  job.samples.resize(end - start);
  for (std::uint64_t n = start; n < end; ++n) job.samples[n - start] = ring[n % kRingSamples];
  // offset counts the left-context frames in front of the owned ones: 80 for base_frame 100, and 0
  // for base_frame 0.
  job.offset = f - start / kFrameSamples;
  this->job = std::move(job);
  queued = true;
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The worker thread: runs jobs until closed or failed. Shares the signal, owns the runner.
void run_worker(const std::shared_ptr<Signal>& shared, PreviewRunner& runner, PreviewWindow window,
                std::chrono::steady_clock::time_point started_at, const std::optional<PreviewObserver>& observer,
                const PreviewSink& sink) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // Wakes on a new job, on close or on failure.
    shared->changed.wait(lock, [&] { return shared->job || shared->closed || shared->failure; });
    if (shared->closed || shared->failure) return;
    Window job = std::move(*shared->job);
    shared->job.reset();
    // The state is copied so the runner can work without the lock. queued stays true during the
    // run, so feed's schedule calls make no second job from the old base frame.
    const BufferedState state = shared->state;
    auto attempt = std::make_shared<PreviewAttempt>(observer);
    // Published so the destructor can cancel a run in progress.
    shared->active_control = attempt;
    lock.unlock();

    auto result = runner.run_cached(job.samples, job.offset, job.owned, state, attempt, job.scratch);

    lock.lock();
    shared->active_control.reset();
    // After close, the result is dropped and the thread returns.
    if (shared->closed) {
      shared->changed.notify_all();
      return;
    }
    if (!result) {
      // queued stays true, so the loop takes the requeued job again at once.
      if (attempt->cancelled()) {
        // Taken back by another transcription: the same job, with what it had computed, runs again.
        shared->job = std::move(job);
      } else {
        shared->failure = result.error().to_string();
        // With failure set, schedule and feed both stop.
        shared->queued = false;
      }
    } else {
      shared->state = std::move(result->first);
      shared->queued = false;
      shared->revision += 1;
      // Called with the lock held. The revision rises by one per successful step.
      if (sink && *sink) (*sink)(shared->revision, shared->state, result->second, seconds_since(started_at));
      // The next job is made immediately when its audio is already in the ring.
      shared->schedule(window);
    }
    shared->changed.notify_all();
  }
}

}  // namespace

Result<std::unique_ptr<PreviewWorker>> PreviewWorker::create(const std::filesystem::path& model_dir,
                                                            models::ModelId model_id, PreviewWindow window,
                                                            std::chrono::steady_clock::time_point started_at,
                                                            std::optional<PreviewObserver> observer,
                                                            PreviewSink sink) {
  auto backend = PreviewBackend::create(model_dir, model_id);
  if (!backend) return tl::unexpected(std::move(backend.error()));
  auto initial = (*backend)->initial();
  if (!initial) return tl::unexpected(std::move(initial.error()));
  return start(std::move(*backend), std::move(*initial), window, started_at, std::move(observer), std::move(sink));
}

std::unique_ptr<PreviewWorker> PreviewWorker::start(std::unique_ptr<PreviewRunner> runner, BufferedState initial,
                                                    PreviewWindow window,
                                                    std::chrono::steady_clock::time_point started_at,
                                                    std::optional<PreviewObserver> observer, PreviewSink sink) {
  auto shared = std::make_shared<Signal>();
  shared->state = std::move(initial);
  std::unique_ptr<PreviewWorker> worker(new PreviewWorker(shared, window));
  // Shared with the thread body, so the runner lives as long as the thread does.
  std::shared_ptr<PreviewRunner> owned_runner(std::move(runner));
  // A body that throws has failed like a run that failed: the dictation reads the failure at its next
  // feed, and feeding stops filling the ring.
  auto started = util::spawn_thread(
      "", [shared, owned_runner, window, started_at, observer, sink] {
        run_worker(shared, *owned_runner, window, started_at, observer, sink);
      },
      [shared](const std::string& message) {
        {
          std::lock_guard lock(shared->mutex);
          shared->active_control.reset();
          shared->job.reset();
          shared->queued = false;
          // The first failure recorded is the one kept.
          if (!shared->failure) shared->failure = fmt::format("Preview failed: {}", message);
        }
        shared->changed.notify_all();
      });
  if (!started) {
    util::exit_spawn_failed(started.error());
  }
  worker->thread_ = std::move(*started);
  return worker;
}

PreviewWorker::~PreviewWorker() {
  std::shared_ptr<PreviewAttempt> active;
  {
    std::lock_guard lock(shared_->mutex);
    // closed is set under the lock before the cancel, so the worker returns once the run it was in
    // comes back.
    shared_->closed = true;
    active = shared_->active_control;
  }
  shared_->changed.notify_all();
  // The cancel is called outside the lock.
  if (active) active->cancel();
  if (thread_) thread_->join();
}

void PreviewWorker::feed(std::span<const float> samples) {
  {
    std::lock_guard lock(shared_->mutex);
    Signal& s = *shared_;
    std::size_t taken = 0;
    while (taken < samples.size() && !s.closed && !s.failure) {
      s.schedule(window_);
      std::size_t piece = samples.size() - taken;
      // While a job is queued, all remaining samples are written in one piece. Otherwise only
      // enough is written to complete the next window. For example, with base_frame 0 and nothing
      // written, a feed of 30000 samples writes 20480, queues the job, then writes the other 9520.
      if (!s.queued) {
        // Enough to complete the next window and no more, so its job is made as soon as it can be.
        const std::uint64_t next_end = (s.state.base_frame + window_.step + window_.right) * kFrameSamples;
        const std::uint64_t missing = next_end > s.written ? next_end - s.written : 0;
        piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, missing));
      }
      // Writing wraps around and overwrites the oldest samples. If those were still needed,
      // schedule reports a backlog failure.
      for (std::size_t i = 0; i < piece; ++i) s.ring[(s.written + i) % kRingSamples] = samples[taken + i];
      s.written += piece;
      taken += piece;
      s.schedule(window_);
      // A window that could not be made (already complete yet not queued) would stall the loop.
      if (piece == 0 && !s.queued) break;
    }
  }
  // The worker is notified after the lock is released.
  shared_->changed.notify_all();
}

std::optional<std::string> PreviewWorker::failure() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

}  // namespace voxmere::engine::parakeet_preview::worker
