#pragma once
// After a meeting stop could not finish a channel: keep what the spool holds as audio files.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "meeting/transcript.h"

namespace voxmere::meeting::recovery {

// Joins the spool into the channel and mixed audio files when the recording keeps its audio, then
// deletes the spool. Never fails; problems are logged.
void handle_finalize_error(const std::filesystem::path& dir, bool keep_audio);
// The same after first setting the abort flags of the pipelines that failed to finish, so that a
// pipeline still running stops transcribing and leaves the spool on disk alone as soon as it can.
void handle_finalize_error(const std::filesystem::path& dir, bool keep_audio,
                           std::span<const std::shared_ptr<std::atomic<bool>>> abort_flags);

// Both channels' segments on disk into audio/me.wav, audio/them.wav and audio/mixed.wav.
void salvage_audio_on_finalize_error(const std::filesystem::path& dir);
// One channel: its joined file's samples, or nothing (logged).
std::optional<std::vector<float>> salvage_channel(const std::filesystem::path& dir, transcript::Channel channel);

}  // namespace voxmere::meeting::recovery
