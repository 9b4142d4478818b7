#pragma once
// The service's one record of dictation: the user's choices, the dictation status, the capture
// generation and whatever belongs to the recording in progress. One mutex guards all of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/error.h"
#include "protocol/model_id.h"
#include "protocol/recording_status.h"
#include "protocol/text_delivery.h"
#include "util/channel.h"

namespace voxmere::state {

// The running microphone capture of a dictation. Dropping it stops the microphone.
class DictationCapture {
 public:
  virtual ~DictationCapture() = default;
  // Stops the microphone, waiting for its thread up to the capture's bound.
  virtual void shutdown() = 0;
};

// The running dictation worker. Dropping it tells the worker to abort without waiting for it.
class DictationWorker {
 public:
  virtual ~DictationWorker() = default;
  // The worker's thread has already ended.
  virtual bool thread_finished() const = 0;
  // Joins the worker and returns its final text.
  virtual Result<std::string> finish() = 0;
  // The flag that the worker's model handle watches; setting it makes its waits give up.
  virtual std::shared_ptr<std::atomic<bool>> cancel_flag() const = 0;
};

// What live preview reports: a new text of the whole utterance so far, or that it stopped working.
struct PartialUpdate {
  enum class Kind : std::uint8_t { Text, Failed };
  Kind kind = Kind::Text;
  // The preview text (Text) or the failure's message (Failed); valid for the call only.
  std::string_view text;

  static PartialUpdate live(std::string_view text) { return {Kind::Text, text}; }
  static PartialUpdate failed(std::string_view message) { return {Kind::Failed, message}; }
};

// Turns preview updates into "partial" and "partial-error" events; callable from any thread, never
// with the state lock held.
using PartialSink = std::function<void(const PartialUpdate&)>;

// Starts the dictation worker of a new recording: the selected model and, for a calendar session,
// the partial sink. Called under the state lock. It cannot fail: a worker thread that cannot start
// ends the process.
using WorkerSpawner =
    std::function<std::unique_ptr<DictationWorker>(models::ModelId model, std::optional<PartialSink> sink)>;

// What a stop hands to the finalizer: the running capture and worker, or the result kept from a
// worker that ended while recording.
struct LiveCapture {
  std::unique_ptr<DictationCapture> capture;
  std::unique_ptr<DictationWorker> worker;
};
struct RetainedResult {
  Result<std::string> result;
};
struct CaptureFinisher {
  std::variant<LiveCapture, RetainedResult> finisher;
  std::uint64_t generation = 0;
};

// The event sender, as protocol::EventSender (kept here so the state needs no protocol header).
using EventSender = util::Sender<std::string>;

class TranscriptionState : public std::enable_shared_from_this<TranscriptionState> {
 public:
  TranscriptionState() = default;
  TranscriptionState(const TranscriptionState&) = delete;
  TranscriptionState& operator=(const TranscriptionState&) = delete;

  // Choices.
  std::optional<models::ModelId> selected_model() const;
  void set_selected_model(models::ModelId id);
  void set_meeting_model(models::ModelId id);
  // The meeting model if set, else the dictation model: the model of meetings, imports and re-transcription.
  std::optional<models::ModelId> meeting_model() const;
  // Each choice equal to `id` becomes none (the model was deleted).
  void clear_model(models::ModelId id);
  std::optional<std::string> selected_device() const;
  // None means the system default.
  void set_selected_device(std::optional<std::string> device);

  // Status and ownership.
  RecordingStatus recording_status() const;
  std::uint64_t generation() const;
  std::optional<std::string> capture_session() const;
  std::optional<std::chrono::steady_clock::duration> recording_elapsed() const;
  // The owner check of "stop-recording" and "cancel".
  bool owns_capture(const std::optional<std::string>& session_id,
                    const std::optional<std::uint64_t>& capture_generation) const;

  // Starts a recording: refuses unless idle with a selected model, raises the generation, starts the
  // worker and keeps the capture. Returns the recording's generation. On any failure the capture is
  // dropped (after the lock is released) and the state is left idle.
  Result<std::uint64_t> begin_recording(std::unique_ptr<DictationCapture> capture, const WorkerSpawner& spawn);
  // The same with a calendar session: the worker gets a partial sink bound to the new generation.
  Result<std::uint64_t> begin_preview(std::unique_ptr<DictationCapture> capture, const WorkerSpawner& spawn,
                                      std::string session_id, const EventSender& events);

  // Runs `action` under the state lock while the recording of `generation` is still recording, so that
  // what it queues comes before the events of a stop or cancel; false, without running it, otherwise.
  bool while_recording(std::uint64_t generation, const std::function<void()>& action) const;

  // A worker is present and its thread has already ended.
  bool worker_failed() const;
  // For the monitor of `generation`: keeps the result of a worker that ended while recording, so that
  // the stop still finds the recording. True when it did.
  bool retain_worker_failure(std::uint64_t generation);
  // Takes what a stop finishes: none when `filter` names another generation or nothing is recorded.
  std::optional<CaptureFinisher> take_capture(std::optional<std::uint64_t> filter);
  // Publishes a finished recording of `generation` (events, then the response to `request_id`) and
  // returns to idle under a new generation; false, with nothing changed, when it is stale.
  bool finish_generation(std::uint64_t generation, const EventSender& events, const Result<std::string>& result,
                         capture::TextDelivery delivery, const std::optional<std::string>& request_id);

  // Cancels whatever is in progress and returns to idle under a new generation.
  void finish();

 private:
  struct Inner {
    std::optional<models::ModelId> selected_model;
    std::optional<models::ModelId> meeting_model;
    std::optional<std::string> selected_device;
    RecordingStatus recording_status = RecordingStatus::Idle;
    std::uint64_t generation = 0;
    std::unique_ptr<DictationCapture> capture;
    std::unique_ptr<DictationWorker> worker;
    std::shared_ptr<std::atomic<bool>> worker_cancel;
    std::optional<Result<std::string>> worker_result;
    std::optional<std::string> capture_session;
    std::optional<std::chrono::steady_clock::time_point> recording_started;
    std::string last_partial;
    std::uint64_t partial_revision = 0;
    bool partial_error_sent = false;
  };

  Result<std::uint64_t> begin(std::unique_ptr<DictationCapture>& capture, const WorkerSpawner& spawn,
                              std::optional<std::string> session_id, const EventSender* events);
  void send_partial(std::uint64_t generation, const EventSender& events, const PartialUpdate& update);

  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace voxmere::state
