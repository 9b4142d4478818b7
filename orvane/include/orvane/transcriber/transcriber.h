#pragma once
// Streaming transcribers: 16 kHz mono audio goes in piece by piece, transcribed chunks come out.

#include <span>
#include <vector>

#include "orvane/error.h"
#include "orvane/speech_model.h"

namespace orvane::transcriber {

class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // Feeds samples at 16000 Hz; returns the chunks finished during this call.
  virtual error::Result<std::vector<TranscriptionResult>> feed(const SpeechModel& model,
                                                               std::span<const float> samples) = 0;
  // Transcribes what is left and returns every chunk of the session merged; the transcriber is then
  // empty and can be fed again.
  virtual error::Result<TranscriptionResult> finish(const SpeechModel& model) = 0;
};

// Transcribes one chunk with `padding_secs` of silence on both sides (as the call's leading and
// trailing silence), padded with zeros up to `min_secs` less that silence, and moves segment times by
// `offset_secs` (clamped at 0) when it is positive.
error::Result<TranscriptionResult> transcribe_padded(const SpeechModel& model, std::span<const float> samples,
                                                     const TranscribeParams& params, float padding_secs,
                                                     float min_secs, float offset_secs);

}  // namespace orvane::transcriber
