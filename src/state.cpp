#include "state.h"

namespace voxmere::state {

RecordingStatus TranscriptionState::recording_status() const {
  std::lock_guard lock(mutex_);
  return inner_.recording_status;
}

}  // namespace voxmere::state
