#pragma once
// The service's one record of dictation: choices, status, generation and the recording in progress.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model_id.h"
#include "recording_status.h"

namespace voxmere::state {

class TranscriptionState : public std::enable_shared_from_this<TranscriptionState> {
 public:
  TranscriptionState() = default;
  TranscriptionState(const TranscriptionState&) = delete;
  TranscriptionState& operator=(const TranscriptionState&) = delete;

  RecordingStatus recording_status() const;

 private:
  struct Inner {
    std::optional<models::ModelId> selected_model;
    std::optional<models::ModelId> meeting_model;
    std::optional<std::string> selected_device;
    RecordingStatus recording_status = RecordingStatus::Idle;
    std::uint64_t generation = 0;
  };
  mutable std::mutex mutex_;
  Inner inner_;
};

}  // namespace voxmere::state
