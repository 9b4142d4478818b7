#pragma once

#include <atomic>

namespace voxmere {

// Whether the dictation monitor sends "audio-level" events; written only by "set-audio-metering".
extern std::atomic<bool> METERING_ENABLED;

}  // namespace voxmere
