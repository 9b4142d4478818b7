#pragma once
// Opening the meeting microphone: the capture only counts as started once its first chunk arrived.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "audio/audio.h"
#include "protocol/error.h"

namespace voxmere::meeting::mic_start {

struct OpenedMic {
  audio::AudioChunk first_chunk;
  audio::CaptureHandle handle;
  audio::ChunkReceiver receiver;
  // Recording time 0: when the server captured the first chunk's first sample, on the monotonic
  // clock, which the system audio is placed against too.
  std::chrono::steady_clock::time_point recording_start;
};

inline constexpr const char* kStartTimeoutCode = "microphone-start-timeout";
inline constexpr const char* kStartTimeoutMessage =
    "The microphone did not start. Check your input device and try recording again.";

inline constexpr const char* kStartCalledOff = "The microphone start was called off";

// Two attempts, each waiting up to `first_chunk_wait` for the first chunk. `called_off`, when given,
// is asked every kCallOffCheck while waiting: once it holds, the capture is shut down and the open
// fails "busy" kStartCalledOff, so that a start that was cancelled does not wait out the time-out.
inline constexpr std::chrono::milliseconds kCallOffCheck{50};
Result<OpenedMic> open(const std::optional<std::string>& device_name, std::chrono::milliseconds first_chunk_wait,
                       const std::function<bool()>& called_off = {});

}  // namespace voxmere::meeting::mic_start
