#pragma once
// Opening the meeting microphone: the capture only counts as started once its first chunk arrived.

#include <chrono>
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

// Two attempts, each waiting up to `first_chunk_wait` for the first chunk.
Result<OpenedMic> open(const std::optional<std::string>& device_name, std::chrono::milliseconds first_chunk_wait);

}  // namespace voxmere::meeting::mic_start
