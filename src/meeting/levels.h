#pragma once
// Between the captures and the channel pipelines: the two bridges that forward audio chunks, and the
// ticker that reports both levels to the host every 75 ms.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "audio/audio.h"
#include "meeting/folder/fence.h"
#include "protocol/protocol.h"
#include "util/thread.h"

namespace voxmere::meeting::levels {

inline constexpr std::chrono::milliseconds kTickPeriod{75};

// The largest system-audio chunk level since the last tick, as the bits of a non-negative float.
using SystemLevelSlot = std::atomic<std::uint32_t>;

// RMS of one chunk (0 for an empty one), summed in sample order in 32-bit float.
float chunk_level(std::span<const float> samples);
// Raises the slot to `level` when it is finite and larger.
void raise_level(SystemLevelSlot& slot, float level);

// {"event":"audio-level","micCallbacks":..,"rms":..,"systemRms":..}; takes the slot's value, leaving 0.
nlohmann::json audio_level_event(SystemLevelSlot& slot);

// Thread "meeting-audio-level": one event per period until `stop` is raised; each event passes the
// recording's `fence` (when given), so none follows a cancel.
tl::expected<util::ThreadHandle, std::string> spawn_audio_level_ticker(
    protocol::EventSender events, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SystemLevelSlot> slot,
    std::shared_ptr<RecordingFence> fence = nullptr);

// Thread "meeting-system-audio-bridge": forwards the tap's chunks, raising the slot to each one's level,
// and places them on the recording's timeline (ChannelTimeline) from `recording_start`, the capture
// time of the microphone's first sample: the first audio of each tap stream goes at the time the
// server captured it, after silence for the time before it; audio captured before the start is
// dropped.
tl::expected<util::ThreadHandle, std::string> spawn_system_audio_bridge(
    audio::ChunkReceiver input, audio::ChunkSender output, std::shared_ptr<SystemLevelSlot> slot,
    std::optional<std::chrono::steady_clock::time_point> recording_start = std::nullopt);

// Thread "meeting-mic-bridge": forwards the first chunk, then every microphone chunk.
tl::expected<util::ThreadHandle, std::string> spawn_mic_bridge(audio::AudioChunk first_chunk,
                                                                audio::ChunkReceiver input, audio::ChunkSender output);

}  // namespace voxmere::meeting::levels
