#include "meeting/meeting.h"

namespace voxmere::meeting {

Result<void> MeetingState::set_detection_enabled(bool enabled, const protocol::EventSender& events) {
  std::lock_guard lock(mutex_);
  detection_.set_enabled(enabled, events);
  return {};
}

}  // namespace voxmere::meeting
