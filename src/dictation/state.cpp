/*
 * Keeps the dictation state behind one mutex: the selected and meeting models, the device, and
 * each recording's path from Idle through Recording and Transcribing back to Idle. A generation
 * counter tags each recording. begin raises the generation, take_capture hands the capture and
 * worker (or a retained worker result) to the stop path, and finish_generation publishes the text,
 * returns to Idle and moves the generation on. Calls that carry a generation do nothing once it is
 * stale, and objects whose destruction may wait are destroyed after the lock is released.
 */
#include "dictation/state.h"

#include "dictation/capture.h"
#include "protocol/protocol.h"
#include "util/log.h"

namespace voxmere::state {

namespace {
constexpr std::string_view kPartialErrorMessage =
    "Live words are unavailable for this recording. Finish recording for the complete transcription.";
}  // namespace

std::optional<models::ModelId> TranscriptionState::selected_model() const {
  std::lock_guard lock(mutex_);
  return inner_.selected_model;
}

void TranscriptionState::set_selected_model(models::ModelId id) {
  std::lock_guard lock(mutex_);
  inner_.selected_model = id;
}

void TranscriptionState::set_meeting_model(models::ModelId id) {
  std::lock_guard lock(mutex_);
  inner_.meeting_model = id;
}

std::optional<models::ModelId> TranscriptionState::meeting_model() const {
  std::lock_guard lock(mutex_);
  // Without a meeting model of its own, the meeting uses the dictation's selected model.
  return inner_.meeting_model ? inner_.meeting_model : inner_.selected_model;
}

void TranscriptionState::clear_model(models::ModelId id) {
  std::lock_guard lock(mutex_);
  // Clears each selection that names the removed model; both may.
  if (inner_.selected_model == id) inner_.selected_model.reset();
  if (inner_.meeting_model == id) inner_.meeting_model.reset();
}

std::optional<std::string> TranscriptionState::selected_device() const {
  std::lock_guard lock(mutex_);
  return inner_.selected_device;
}

void TranscriptionState::set_selected_device(std::optional<std::string> device) {
  std::lock_guard lock(mutex_);
  inner_.selected_device = std::move(device);
}

RecordingStatus TranscriptionState::recording_status() const {
  std::lock_guard lock(mutex_);
  return inner_.recording_status;
}

std::uint64_t TranscriptionState::generation() const {
  std::lock_guard lock(mutex_);
  return inner_.generation;
}

std::optional<std::string> TranscriptionState::capture_session() const {
  std::lock_guard lock(mutex_);
  return inner_.capture_session;
}

std::optional<std::chrono::steady_clock::duration> TranscriptionState::recording_elapsed() const {
  std::lock_guard lock(mutex_);
  if (!inner_.recording_started) return std::nullopt;
  return std::chrono::steady_clock::now() - *inner_.recording_started;
}

bool TranscriptionState::owns_capture(const std::optional<std::string>& session_id,
                                      const std::optional<std::uint64_t>& capture_generation) const {
  std::lock_guard lock(mutex_);
  // With no calendar session, only a caller passing neither key owns the capture; with one, both
  // keys must match the session and the current generation.
  if (!inner_.capture_session) return !session_id && !capture_generation;
  return session_id && capture_generation && *session_id == *inner_.capture_session &&
         *capture_generation == inner_.generation;
}

Result<std::uint64_t> TranscriptionState::begin_recording(std::unique_ptr<DictationCapture> capture,
                                                          const WorkerSpawner& spawn) {
  return begin(capture, spawn, std::nullopt, nullptr);
}

Result<std::uint64_t> TranscriptionState::begin_preview(std::unique_ptr<DictationCapture> capture,
                                                        const WorkerSpawner& spawn, std::string session_id,
                                                        const EventSender& events) {
  return begin(capture, spawn, std::move(session_id), &events);
}

Result<std::uint64_t> TranscriptionState::begin(std::unique_ptr<DictationCapture>& capture, const WorkerSpawner& spawn,
                                                std::optional<std::string> session_id, const EventSender* events) {
  // Whatever leaves the state here is destroyed after the lock is released: stopping a capture
  // waits for its thread.
  std::unique_ptr<DictationCapture> dropped_capture = std::move(capture);
  std::unique_ptr<DictationWorker> dropped_worker;
  std::lock_guard lock(mutex_);
  if (inner_.recording_status != RecordingStatus::Idle) {
    // On refusal the passed capture, held in dropped_capture, is still destroyed after the lock is
    // released.
    return tl::make_unexpected(TranscriptionError::busy("Recording already in progress"));
  }
  if (!inner_.selected_model) return tl::make_unexpected(TranscriptionError::model("no model selected"));
  // The generation is taken before spawning so the sink can carry it, e.g. 4 becomes 5 and every
  // partial from this worker is tagged 5.
  const std::uint64_t generation = ++inner_.generation;

  std::optional<PartialSink> sink;
  if (events) {
    // The sink holds a weak pointer so a worker that outlives this state does not keep it alive; a
    // sink called after the state is gone does nothing.
    sink = [weak = weak_from_this(), events = *events, generation](const PartialUpdate& update) {
      if (auto self = weak.lock()) self->send_partial(generation, events, update);
    };
  }
  // spawn runs with the mutex held, so a sink call from the new worker blocks in send_partial
  // until begin returns.
  auto worker = spawn(*inner_.selected_model, std::move(sink));

  inner_.capture_session = std::move(session_id);
  inner_.partial_revision = 0;
  inner_.last_partial.clear();
  inner_.partial_error_sent = false;
  inner_.worker_cancel = worker->cancel_flag();
  dropped_worker = std::move(inner_.worker);
  inner_.worker = std::move(worker);
  std::swap(inner_.capture, dropped_capture);
  inner_.recording_status = RecordingStatus::Recording;
  inner_.recording_started = std::chrono::steady_clock::now();
  return generation;
}

void TranscriptionState::send_partial(std::uint64_t generation, const EventSender& events,
                                      const PartialUpdate& update) {
  std::lock_guard lock(mutex_);
  // Drops updates from an older generation, when not recording, without a calendar session, or
  // after a partial-error: one failure silences the rest of that recording.
  if (generation != inner_.generation || inner_.recording_status != RecordingStatus::Recording ||
      !inner_.capture_session || inner_.partial_error_sent) {
    return;
  }
  if (update.kind == PartialUpdate::Kind::Failed) {
    inner_.partial_error_sent = true;
    protocol::send_event(events, protocol::Json{{"event", "partial-error"},
                                                {"generation", generation},
                                                {"message", kPartialErrorMessage},
                                                {"sessionId", *inner_.capture_session}});
    return;
  }
  // Empty texts and repeats of the last text are skipped, so the revision rises only on a changed
  // text: "hi", "hi", "hi there" send revisions 1 and 2.
  if (update.text.empty() || update.text == inner_.last_partial) return;
  ++inner_.partial_revision;
  inner_.last_partial.assign(update.text);
  protocol::send_event(events, protocol::Json{{"event", "partial"},
                                              {"generation", generation},
                                              {"revision", inner_.partial_revision},
                                              {"sessionId", *inner_.capture_session},
                                              {"text", inner_.last_partial}});
}

// action runs with the mutex held, and only while that generation is still recording.
bool TranscriptionState::while_recording(std::uint64_t generation, const std::function<void()>& action) const {
  std::lock_guard lock(mutex_);
  if (generation != inner_.generation || inner_.recording_status != RecordingStatus::Recording) return false;
  action();
  return true;
}

bool TranscriptionState::worker_failed() const {
  std::lock_guard lock(mutex_);
  // True when the worker's thread has ended while the worker is still held here, that is, before a
  // stop took it.
  return inner_.worker && inner_.worker->thread_finished();
}

// Keeps an early-ended worker's result for take_capture and leaves the status at Recording. The
// capture is shut down outside the lock.
bool TranscriptionState::retain_worker_failure(std::uint64_t generation) {
  std::unique_ptr<DictationCapture> capture;
  std::unique_ptr<DictationWorker> worker;
  {
    std::lock_guard lock(mutex_);
    if (generation != inner_.generation || inner_.recording_status != RecordingStatus::Recording ||
        !inner_.worker || !inner_.worker->thread_finished()) {
      return false;
    }
    worker = std::move(inner_.worker);
    capture = std::move(inner_.capture);
    // The thread has ended, so this join does not wait.
    inner_.worker_result = worker->finish();
    inner_.worker_cancel.reset();
    inner_.recording_started.reset();
  }
  if (capture) capture->shutdown();
  return true;
}

std::optional<CaptureFinisher> TranscriptionState::take_capture(std::optional<std::uint64_t> filter) {
  std::lock_guard lock(mutex_);
  if (filter && *filter != inner_.generation) return std::nullopt;
  // A result kept by retain_worker_failure comes first; that call already cleared
  // recording_started.
  if (inner_.worker_result) {
    CaptureFinisher taken{RetainedResult{std::move(*inner_.worker_result)}, inner_.generation};
    inner_.worker_result.reset();
    inner_.recording_status = RecordingStatus::Transcribing;
    return taken;
  }
  if (inner_.capture) {
    // A capture without a worker breaks the state's rule; the process writes a line and aborts.
    if (!inner_.worker) {
      util::write_stderr_line("recording owns dictation worker");
      util::flush_stderr(std::chrono::seconds(1));
      std::abort();
    }
    CaptureFinisher taken{LiveCapture{std::move(inner_.capture), std::move(inner_.worker)}, inner_.generation};
    inner_.recording_status = RecordingStatus::Transcribing;
    inner_.recording_started.reset();
    return taken;
  }
  return std::nullopt;
}

bool TranscriptionState::finish_generation(std::uint64_t generation, const EventSender& events,
                                           const Result<std::string>& result, capture::TextDelivery delivery,
                                           const std::optional<std::string>& request_id) {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::lock_guard lock(mutex_);
  // Only the generation being transcribed may finish, and only once: it leaves Idle with
  // generation + 1, so a repeated call returns false.
  if (generation != inner_.generation || inner_.recording_status != RecordingStatus::Transcribing) return false;
  std::optional<capture::SessionKeys> session;
  // The session id is moved out so publish_result can label the text with it.
  if (inner_.capture_session) session = capture::SessionKeys{std::move(*inner_.capture_session), generation};
  inner_.generation = generation + 1;
  // Moved into a local declared before the lock, so the flag is released after the mutex.
  cancel = std::move(inner_.worker_cancel);
  inner_.capture_session.reset();
  inner_.last_partial.clear();
  inner_.recording_status = RecordingStatus::Idle;
  inner_.recording_started.reset();
  // publish_result is called before the response to request_id is sent.
  capture::publish_result(events, result, delivery, session);
  if (request_id) {
    if (result) {
      protocol::send_response_ok(*request_id, protocol::Json{{"text", *result}});
    } else {
      protocol::send_response_err(*request_id, result.error());
    }
  }
  return true;
}

// Abandons any recording: raises the worker's cancel flag, discards a kept result, and raises the
// generation so late calls from the old worker or monitor are ignored.
void TranscriptionState::finish() {
  std::unique_ptr<DictationCapture> capture;
  std::unique_ptr<DictationWorker> worker;
  std::lock_guard lock(mutex_);
  if (auto cancel = std::move(inner_.worker_cancel)) cancel->store(true, std::memory_order_release);
  // Dropping the worker only tells it to abort; the capture's stop waits for its thread, so both are
  // destroyed after the lock is released (declared before the lock).
  worker = std::move(inner_.worker);
  capture = std::move(inner_.capture);
  inner_.worker_result.reset();
  inner_.capture_session.reset();
  inner_.last_partial.clear();
  ++inner_.generation;
  inner_.recording_status = RecordingStatus::Idle;
  inner_.recording_started.reset();
}

}  // namespace voxmere::state
