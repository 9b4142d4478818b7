/*
 * Streaming chunker driven by a voice-activity detector. feed cuts the input into whole frames and
 * carries a partial frame over to the next call; each frame is classified, and speech frames plus
 * the detector's prefill collect in buffer_. A change from speech to silence, or reaching
 * max_chunk_secs, sends the buffer for transcription at its start time in the stream.
 * total_samples_ counts the classified samples, and chunk_start_ holds the stream offset of the
 * buffered chunk. finish flushes what is left, merges all results and resets for a new stream.
 */
#include "orvane/transcriber/vad_chunked.h"

#include <cmath>

#include "orvane/log.h"
#include "orvane/transcriber/merge.h"

namespace orvane::transcriber::vad_chunked {
namespace {

constexpr std::string_view TARGET = "orvane::transcriber::vad_chunked";
// Sample counts are turned into seconds at 16000 samples per second.
constexpr float RATE = 16000.0f;

float seconds(std::uint64_t samples) { return static_cast<float>(samples) / RATE; }

std::uint64_t window_samples(float secs) {
  const float w = secs * RATE;
  if (!(w > 0.0f)) return 0;
  // Saturates before the cast, since float values past the uint64 range would overflow it.
  if (w >= 1.8e19f) return UINT64_MAX;
  return static_cast<std::uint64_t>(w);
}

}  // namespace

VadChunked::VadChunked(std::unique_ptr<vad::Vad> vad, VadChunkedConfig config)
    : config_(std::move(config)), vad_(std::move(vad)) {}

// Prefers the recorded start. Otherwise it assumes the chunk ends at the current total: with a
// total of 48000 and a length of 16000, the start is 32000.
std::uint64_t VadChunked::start_of(std::size_t length) const {
  if (chunk_start_) return *chunk_start_;
  return total_samples_ > length ? total_samples_ - length : 0;
}

error::Result<std::vector<TranscriptionResult>> VadChunked::feed(const SpeechModel& model,
                                                                 std::span<const float> samples) {
  const std::size_t frame = vad_->frame_size();
  // A zero frame size would never consume input, so it is refused.
  if (frame == 0) return error::fail(error::TranscribeError::config("voice-activity frame size is 0"));

  std::vector<TranscriptionResult> out;
  std::span<const float> rest = samples;
  // A frame that straddles the previous call: the pending tail topped up from this input.
  if (!pending_.empty()) {
    std::vector<float> head = std::move(pending_);
    pending_.clear();
    // With a frame of 512 and 200 pending samples, 312 are needed. If only 100 arrive, 300 stay
    // pending and no frame is processed.
    const std::size_t need = head.size() < frame ? frame - head.size() : 0;
    if (rest.size() < need) {
      head.insert(head.end(), rest.begin(), rest.end());
      pending_ = std::move(head);
      return out;
    }
    head.insert(head.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(need));
    rest = rest.subspan(need);
    std::span<const float> whole(head);
    while (whole.size() >= frame) {
      if (auto ok = process_frame(model, whole.first(frame), out); !ok) return error::fail(std::move(ok.error()));
      whole = whole.subspan(frame);
    }
  }
  while (rest.size() >= frame) {
    if (auto ok = process_frame(model, rest.first(frame), out); !ok) return error::fail(std::move(ok.error()));
    rest = rest.subspan(frame);
  }
  // Fewer than one frame is left over; it waits for the next call or for finish.
  pending_.assign(rest.begin(), rest.end());
  return out;
}

error::Result<void> VadChunked::process_frame(const SpeechModel& model, std::span<const float> frame,
                                              std::vector<TranscriptionResult>& out) {
  auto speech = vad_->is_speech(frame);
  if (!speech) return error::fail(std::move(speech.error()));
  // Counted before the start is computed, so the current frame is included in the step back.
  total_samples_ += frame.size();

  if (*speech) {
    if (!in_speech_) {
      std::vector<float> prefill = vad_->drain_prefill();
      if (!chunk_start_) {
        // With a total of 10240 after this frame, a frame of 512 and a prefill of 1024, the chunk
        // starts at 8704. A chunk carried over as too short keeps its earlier start.
        const std::uint64_t back = frame.size() + prefill.size();
        chunk_start_ = total_samples_ > back ? total_samples_ - back : 0;
      }
      buffer_.insert(buffer_.end(), prefill.begin(), prefill.end());
    }
    buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    in_speech_ = true;
    if (seconds(buffer_.size()) >= config_.max_chunk_secs) {
      auto result = force_split(model);
      if (!result) return error::fail(std::move(result.error()));
      out.push_back(std::move(*result));
    }
    return {};
  }

  if (!in_speech_) return {};  // silence outside speech is dropped
  in_speech_ = false;
  if (buffer_.empty()) return {};
  const float buffered = seconds(buffer_.size());
  // The short chunk stays in buffer_ with its chunk_start_. The next speech is added to it, and
  // the silence in between is dropped.
  if (buffered < config_.min_chunk_secs) {
    log::debug(TARGET, "carrying forward short chunk ({:.2f}s < min {:.2f}s)", buffered, config_.min_chunk_secs);
    return {};
  }
  log::info(TARGET, "speech->silence at {:.2f}s, chunk buffered={:.2f}s", seconds(total_samples_), buffered);
  std::vector<float> chunk = std::move(buffer_);
  buffer_.clear();
  const std::uint64_t start = start_of(chunk.size());
  chunk_start_.reset();
  auto result = transcribe_chunk(model, std::move(chunk), seconds(start));
  if (!result) return error::fail(std::move(result.error()));
  out.push_back(std::move(*result));
  return {};
}

// Without smart split, the whole buffer becomes the chunk. With it, the chunk ends at the end of
// the quietest whole frame in the search window, and the rest stays buffered.
error::Result<TranscriptionResult> VadChunked::force_split(const SpeechModel& model) {
  const std::size_t k = buffer_.size();
  log::info(TARGET, "force-splitting at {:.2f}s (max_chunk_secs={:.2f})", seconds(total_samples_),
            config_.max_chunk_secs);
  if (!config_.smart_split) {
    std::vector<float> chunk = std::move(buffer_);
    buffer_.clear();
    const std::uint64_t start = start_of(k);
    chunk_start_.reset();
    return transcribe_chunk(model, std::move(chunk), seconds(start));
  }

  // The quietest whole frame of the last search_window_secs, frames counted from the buffer start.
  const std::size_t frame = vad_->frame_size();
  const std::uint64_t w = window_samples(config_.search_window_secs);
  // Windows line up with frame multiples from the buffer start. With k=10000, frame 512 and
  // w=3200, m starts at 6656, and the frame ends tried are 7168 up to 9728. The 272 samples after
  // that are never a split point.
  std::size_t m = frame * (static_cast<std::size_t>(k > w ? k - w : 0) / frame);
  std::size_t n = m + frame;
  std::size_t split = k;
  float best = std::numeric_limits<float>::max();
  while (n <= k) {
    float sum = 0.0f;
    for (std::size_t i = m; i < n; ++i) sum += buffer_[i] * buffer_[i];
    const float rms = std::sqrt(sum / static_cast<float>(frame));
    // The strict comparison keeps the earliest frame among equally quiet ones. If no whole frame
    // fits, split stays at k.
    if (rms < best) {
      split = n;
      best = rms;
    }
    m = n;
    n += frame;
  }
  log::info(TARGET, "smart split: search window {:.2f}s, best split at {:.2f}s (rms={:.4f}), buffer={:.2f}s",
            config_.search_window_secs, seconds(split), best, seconds(k));

  std::vector<float> chunk(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(split));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(split));
  // Uses the buffer length from before the split, and must run before chunk_start_ is moved
  // forward.
  const std::uint64_t start = start_of(k);
  // The remainder starts split samples later. Without a recorded start, start_of works it out
  // later from the total.
  if (!buffer_.empty() && chunk_start_) {
    chunk_start_ = *chunk_start_ + split;
  } else {
    chunk_start_.reset();
  }
  return transcribe_chunk(model, std::move(chunk), seconds(start));
}

// The result is kept in results_ for finish to merge, and also returned to the caller. The chunk
// number goes up even if transcription fails.
error::Result<TranscriptionResult> VadChunked::transcribe_chunk(const SpeechModel& model, std::vector<float> samples,
                                                                float start_secs) {
  log::info(TARGET, "chunk {}: start={:.2f}s duration={:.2f}s samples={} padding={}ms", chunk_count_, start_secs,
            seconds(samples.size()), samples.size(), config_.padding_secs * 1000.0f);
  ++chunk_count_;
  auto result = transcribe_padded(model, samples, config_.params, config_.padding_secs, config_.min_chunk_secs,
                                  start_secs);
  if (!result) return result;
  log::info(TARGET, "  -> \"{}\"", merge::trim_white_space(result->text));
  results_.push_back(*result);
  return result;
}

error::Result<TranscriptionResult> VadChunked::finish(const SpeechModel& model) {
  if (!pending_.empty()) {
    // A trailing partial frame is added without being classified. If nothing was buffered, it
    // starts at the current total.
    if (buffer_.empty() && !chunk_start_) chunk_start_ = total_samples_;
    buffer_.insert(buffer_.end(), pending_.begin(), pending_.end());
    total_samples_ += pending_.size();
    pending_.clear();
  }
  if (!buffer_.empty()) {
    log::info(TARGET, "finish: transcribing remaining buffer ({:.2f}s)", seconds(buffer_.size()));
    std::vector<float> chunk = std::move(buffer_);
    buffer_.clear();
    const std::uint64_t start = start_of(chunk.size());
    chunk_start_.reset();
    auto result = transcribe_chunk(model, std::move(chunk), seconds(start));
    if (!result) {
      // On failure all stream state is dropped, so the next feed starts a new stream.
      reset();
      return error::fail(std::move(result.error()));
    }
  }
  log::info(TARGET, "session complete: {} chunks transcribed", chunk_count_);
  TranscriptionResult merged = merge::merge_sequential_with_separator(results_, config_.separator);
  reset();
  return merged;
}

// Clears all stream state and the detector, so the next feed starts again at sample 0.
void VadChunked::reset() {
  results_.clear();
  buffer_.clear();
  pending_.clear();
  chunk_start_.reset();
  total_samples_ = 0;
  chunk_count_ = 0;
  in_speech_ = false;
  vad_->reset();
}

}  // namespace orvane::transcriber::vad_chunked
