#include "meeting/meeting.h"

namespace voxmere::meeting {

Result<void> MeetingState::set_detection_enabled(bool enabled, const protocol::EventSender& events) {
  std::optional<mic_detection::Listener> previous;
  {
    std::lock_guard lock(mutex_);
    previous = detection_.take_listener();
  }
  // Ending the old listener waits for its thread (bounded); the meeting lock is not held meanwhile.
  previous.reset();
  if (enabled) {
    std::lock_guard lock(mutex_);
    detection_.start_listener(events);
  }
  return {};
}

}  // namespace voxmere::meeting
