#pragma once
// The one active meeting recording of the service.

#include <mutex>

namespace voxmere::meeting {

class MeetingState {
 public:
  MeetingState() = default;
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;

 private:
  std::mutex mutex_;
};

}  // namespace voxmere::meeting
