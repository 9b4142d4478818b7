#pragma once
// The service's one record of dictation: the user's choices, the dictation status, the capture
// generation and whatever belongs to the recording in progress. One mutex guards all of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "model_id.h"
#include "recording_status.h"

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

  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace voxmere::state
