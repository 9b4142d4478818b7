#pragma once
// Cuts an open-ended 16 kHz stream into speech chunks with a voice-activity detector and transcribes
// each chunk through a speech model: when speech turns to silence, when the chunk reaches its maximum
// length (optionally cut at the quietest frame near its end), and at finish. Segment times are moved
// to the chunk's position in the stream. Owned and used by one thread.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/transcriber/transcriber.h"
#include "orvane/vad/vad.h"

namespace orvane::transcriber::vad_chunked {

struct VadChunkedConfig {
  std::string separator = " ";   // between chunk texts when merging
  bool smart_split = false;      // cut over-long chunks at the quietest frame of the search window
  float search_window_secs = 0.0f;
  float min_chunk_secs = 0.0f;   // shorter speech regions are carried forward into the next one
  float max_chunk_secs = std::numeric_limits<float>::infinity();
  float padding_secs = 0.0f;     // silence around every chunk
  TranscribeParams params;       // language and granularity passed on; silence values replaced
};

class VadChunked final : public Transcriber {
 public:
  VadChunked(std::unique_ptr<vad::Vad> vad, VadChunkedConfig config);

  error::Result<std::vector<TranscriptionResult>> feed(const SpeechModel& model,
                                                       std::span<const float> samples) override;
  error::Result<TranscriptionResult> finish(const SpeechModel& model) override;

  // Transcribes one chunk starting at `start_secs` in the stream and records its result.
  error::Result<TranscriptionResult> transcribe_chunk(const SpeechModel& model, std::vector<float> samples,
                                                      float start_secs);

  // Drops the results kept for finish(); a caller that never calls finish keeps its memory bounded.
  void clear_results() { results_.clear(); }
  std::size_t kept_results() const { return results_.size(); }

  std::uint64_t total_samples() const { return total_samples_; }
  std::uint64_t chunk_count() const { return chunk_count_; }
  std::size_t buffered_samples() const { return buffer_.size(); }
  std::size_t pending_samples() const { return pending_.size(); }
  bool in_speech() const { return in_speech_; }

 private:
  error::Result<void> process_frame(const SpeechModel& model, std::span<const float> frame,
                                    std::vector<TranscriptionResult>& out);
  error::Result<TranscriptionResult> force_split(const SpeechModel& model);
  // Start sample of a chunk of `length` samples that ends at the current stream position.
  std::uint64_t start_of(std::size_t length) const;
  void reset();

  std::optional<std::uint64_t> chunk_start_;
  VadChunkedConfig config_;
  std::vector<float> buffer_;
  std::vector<float> pending_;
  std::vector<TranscriptionResult> results_;
  std::unique_ptr<vad::Vad> vad_;
  std::uint64_t total_samples_ = 0;
  std::uint64_t chunk_count_ = 0;
  bool in_speech_ = false;
};

}  // namespace orvane::transcriber::vad_chunked
