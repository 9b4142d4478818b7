// Transcription by voice-activity chunks of a whole 16 kHz buffer or of audio read in steps.
#include "meeting/pipeline/offline.h"

#include <fmt/format.h>

#include "meeting/pipeline/pipeline.h"

namespace voxmere::meeting::pipeline::offline {

Result<std::vector<transcript::TranscriptChunk>> transcribe_samples_16k(
    transcript::Channel channel, std::span<const float> samples, const std::filesystem::path& vad_model_path,
    const orvane::SpeechModel& model, const std::optional<EventTarget>& event_target) {
  std::size_t pos = 0;
  // The closure advances pos across calls, so the buffer goes through the same stepped path as
  // audio read from a file. A last step shorter than kOfflineStep ends the loop; when the length
  // is an exact multiple, the empty step that follows ends it instead.
  const SampleSource source = [&](std::size_t max) {
    const std::size_t n = std::min(max, samples.size() - pos);
    const auto step = samples.subspan(pos, n);
    pos += n;
    return step;
  };
  return transcribe_source_16k(channel, source, vad_model_path, model, event_target);
}

Result<std::vector<transcript::TranscriptChunk>> transcribe_source_16k(
    transcript::Channel channel, const SampleSource& source, const std::filesystem::path& vad_model_path,
    const orvane::SpeechModel& model, const std::optional<EventTarget>& event_target) {
  auto vad = build_vad(vad_model_path);
  // A detector that cannot be built fails the call before any audio is fed.
  if (!vad) return tl::make_unexpected(std::move(vad.error()));
  orvane::transcriber::vad_chunked::VadChunked transcriber(std::move(*vad), transcriber_config());
  std::vector<transcript::TranscriptChunk> chunks;

  for (;;) {
    const std::span<const float> step = source(kOfflineStep);
    if (step.empty()) break;
    auto finished = transcriber.feed(model, step);
    transcriber.clear_results();
    if (!finished) {
      return tl::make_unexpected(
          TranscriptionError::model(fmt::format("Transcription failed: {}", finished.error().to_string())));
    }
    collect_chunks(channel, std::move(*finished), chunks);
    // A short step shows the source is exhausted, so no further call is made for the empty step.
    if (step.size() < kOfflineStep) break;  // the end
  }
  // A fresh DeferState is enough here, because feed_flush only records in it the zeros it feeds.
  // Since those zeros come after all the audio, no chunk time is shifted, and times stay relative
  // to the first sample.
  DeferState zeros_only;
  auto finished = feed_flush(transcriber, model, zeros_only);
  if (!finished) {
    return tl::make_unexpected(
        TranscriptionError::model(fmt::format("Transcription finalize failed: {}", finished.error().to_string())));
  }
  collect_chunks(channel, std::move(*finished), chunks);

  // Chunks are announced only after the whole run and its flush succeeded, so a failed
  // transcription sends no events.
  if (event_target && !chunks.empty()) {
    for (const auto& chunk : chunks) protocol::send_event(event_target->events, chunk_event(event_target->recording_id, chunk));
  }
  return chunks;
}

}  // namespace voxmere::meeting::pipeline::offline
