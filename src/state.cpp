/*
 * Implements TranscriptionState's accessors, each holding the one mutex for its whole body, so a
 * reader never sees part of an update. Reads return copies. The owner check compares a request's
 * session and generation with the current ones, and finish() tears the recording down under a new
 * generation.
 */
#include "state.h"

namespace voxmere::state {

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
  // Falls back to the dictation model: with dictation model A and no meeting model this gives A,
  // and after clear_model(A) it gives none.
  return inner_.meeting_model ? inner_.meeting_model : inner_.selected_model;
}

void TranscriptionState::clear_model(models::ModelId id) {
  std::lock_guard lock(mutex_);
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
  // With no capture in progress, only a request naming neither a session nor a generation owns it;
  // naming either is refused.
  if (!inner_.capture_session) return !session_id && !capture_generation;
  return session_id && capture_generation && *session_id == *inner_.capture_session &&
         *capture_generation == inner_.generation;
}

void TranscriptionState::finish() {
  std::lock_guard lock(mutex_);
  // The flag is set before the worker is dropped, so its model waits give up; being moved out, a
  // second finish() finds none.
  if (auto cancel = std::move(inner_.worker_cancel)) cancel->store(true, std::memory_order_release);
  inner_.worker.reset();
  inner_.capture.reset();
  inner_.worker_result.reset();
  inner_.capture_session.reset();
  inner_.last_partial.clear();
  // Bumped on every finish(), even when idle, so a stop or cancel carrying the previous generation
  // fails owns_capture.
  ++inner_.generation;
  inner_.recording_status = RecordingStatus::Idle;
  inner_.recording_started.reset();
}

}  // namespace voxmere::state
