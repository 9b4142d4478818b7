#pragma once
// Wire vocabulary: the request record and the state events carry it, so it sits beside them.

#include <cstdint>
#include <string_view>

namespace voxmere::state {

// The dictation status that "get-state" reports.
enum class RecordingStatus : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

constexpr std::string_view to_wire(RecordingStatus status) {
  switch (status) {
    case RecordingStatus::Recording: return "recording";
    case RecordingStatus::Transcribing: return "transcribing";
    case RecordingStatus::Idle: break;
  }
  return "idle";
}

}  // namespace voxmere::state
