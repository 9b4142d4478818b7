#pragma once
// Transcription of a whole 16 kHz buffer by voice-activity chunks, for re-transcription and the
// deferred pass.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meeting/transcript/transcript.h"
#include "orvane/speech_model.h"
#include "protocol/error.h"
#include "protocol/protocol.h"

namespace voxmere::meeting::pipeline::offline {

// Where the chunks are also announced as "meeting-transcript-chunk" events.
struct EventTarget {
  std::string recording_id;
  protocol::EventSender events;
};

// Feeds 1 s steps then a 0.5 s zero flush; chunk times are relative to the start of `samples`.
// Nothing is written to any file. Errors: "modelError" "Transcription failed: {}" / "Transcription
// finalize failed: {}", or build_vad's.
Result<std::vector<transcript::TranscriptChunk>> transcribe_samples_16k(
    transcript::Channel channel, std::span<const float> samples, const std::filesystem::path& vad_model_path,
    const orvane::SpeechModel& model, const std::optional<EventTarget>& event_target);

// Gives the next samples, at most `max` of them: fewer only at the end, none once it is reached.
using SampleSource = std::function<std::span<const float>(std::size_t max)>;

// The same for audio read in steps from `source` (a file, say): each step is fed as it arrives, so the
// result is the whole-buffer one for the same samples.
Result<std::vector<transcript::TranscriptChunk>> transcribe_source_16k(
    transcript::Channel channel, const SampleSource& source, const std::filesystem::path& vad_model_path,
    const orvane::SpeechModel& model, const std::optional<EventTarget>& event_target);

}  // namespace voxmere::meeting::pipeline::offline
