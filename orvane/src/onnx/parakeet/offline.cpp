// Greedy offline transducer decoding over a whole utterance.
#include <fmt/format.h>

#include "onnx/parakeet/decoder_runner.h"
#include "orvane/audio.h"
#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet {
namespace {

using error::TranscribeError;

// Builds the failed result for a check made in this file.
tl::unexpected<TranscribeError> inference(std::string message) {
  return error::fail(TranscribeError::inference(std::move(message)));
}

// Index of the greatest value; ties go to the last of equal maxima and a NaN takes the place of the
// running maximum.
std::size_t argmax_last(std::span<const float> values) {
  // values must not be empty; when n is 0, infer uses blank instead of calling this.
  std::size_t best = 0;
  float best_value = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    // !(best_value > values[i]) holds when the value equals the best or either one is NaN, which
    // gives the tie and NaN rules above.
    if (!(best_value > values[i])) {
      best_value = values[i];
      best = i;
    }
  }
  return best;
}

}  // namespace

TranscribeResult ParakeetModel::infer(std::span<const float> samples, TimestampGranularity granularity) const {
  // The runtime only reads input tensors, so the caller's samples are wrapped as they are.
  const std::int64_t waveform_shape[] = {1, static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens[] = {static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens_shape[] = {1};
  auto features = preprocess({samples, waveform_shape}, {lens, lens_shape});
  if (!features) return tl::unexpected(std::move(features.error()));
  auto encoded = encode(ref(features->first), ref(features->second));
  if (!encoded) return tl::unexpected(std::move(encoded.error()));
  const Tensor<float>& frames_tensor = encoded->first;
  const Tensor<std::int64_t>& lengths = encoded->second;

  // The encoder output is read here as [batch, time, dim].
  const auto batch = static_cast<std::size_t>(frames_tensor.shape[0]);
  const auto time = static_cast<std::size_t>(frames_tensor.shape[1]);
  const auto dim = static_cast<std::size_t>(frames_tensor.shape[2]);
  // Only items that have both frames and a length are decoded.
  const std::size_t items = std::min(batch, lengths.data.size());

  std::optional<TimestampedResult> first;
  for (std::size_t b = 0; b < items; ++b) {
    const std::int64_t encoded_length = lengths.data[b];
    // A length the encoder output cannot back would read past its frames.
    if (encoded_length < 0 || static_cast<std::uint64_t>(encoded_length) > time) {
      return inference(fmt::format("Invalid encoded length {} for {} encoder frames", encoded_length, time));
    }
    const auto frame_count = static_cast<std::size_t>(encoded_length);

    // Each item starts from a fresh predictor state and its own runner.
    auto state = create_decoder_state();
    if (!state) return tl::unexpected(std::move(state.error()));
    DecoderRunner runner(decoder_joint_);
    if (auto ok = runner.init(dim, *state); !ok) return tl::unexpected(std::move(ok.error()));

    std::vector<std::int32_t> emitted;
    std::vector<std::size_t> frames;
    emitted.reserve(frame_count);
    frames.reserve(frame_count);
    // Item b's frames start b*time*dim floats into the flattened output.
    const float* item = frames_tensor.data.data() + b * time * dim;
    std::size_t t = 0;
    std::uint32_t symbols = 0;
    while (t < frame_count) {
      // The previous token is blank until something is emitted, then the last emitted token.
      const std::int32_t previous = emitted.empty() ? blank_id_ : emitted.back();
      auto logits = runner.step(previous, std::span<const float>(item + t * dim, dim));
      if (!logits) return tl::unexpected(std::move(logits.error()));
      // Only the first vocab_.size() logits are searched; any further values are ignored.
      const std::size_t n = std::min(logits->size(), vocab_.size());
      const std::int32_t token = n == 0 ? blank_id_ : static_cast<std::int32_t>(argmax_last(logits->first(n)));
      if (token != blank_id_) {
        // Only an emitted token keeps the new predictor state; after a blank the step's state is
        // dropped and the same state feeds the next frame.
        runner.accept();
        emitted.push_back(token);
        frames.push_back(t);
        // Caps emissions per frame: with a limit of 3, the third token emitted at frame t moves
        // decoding to t + 1 even without a blank.
        if (symbols + 1 == MAX_SYMBOLS_PER_FRAME) {
          ++t;
          symbols = 0;
        } else {
          ++symbols;
        }
      } else {
        // A blank ends the frame and resets the per-frame count.
        symbols = 0;
        ++t;
      }
    }
    TimestampedResult decoded = decode_tokens(std::move(emitted), std::move(frames));
    // Every item is decoded, but only the first item's result becomes the transcription.
    if (!first) first = std::move(decoded);
  }
  if (!first) return inference("No transcription result returned");

  TranscriptionResult result;
  result.segments = timestamps::convert_timestamps(*first, granularity);
  result.text = std::move(first->text);
  return result;
}

TranscribeResult ParakeetModel::transcribe_with(std::span<const float> samples, const ParakeetParams& params) const {
  // Granularity is Token unless the caller picks another.
  const TimestampGranularity granularity = params.granularity.value_or(TimestampGranularity::Token);
  const std::vector<float> padded = audio::prepend_silence(samples, LEADING_SILENCE_MS);
  auto result = infer(padded, granularity);
  if (!result) return result;
  // Segment times are moved 0.25 s earlier after the padded audio is decoded.
  if (result->segments) shift_segments(*result->segments, -0.25f);
  return result;
}

TranscribeResult ParakeetModel::transcribe_raw(std::span<const float> samples,
                                               const TranscribeParams& /*params*/) const {
  // No padding or shift is applied here, and params are not used.
  return infer(samples, TimestampGranularity::Token);
}

}  // namespace orvane::onnx::parakeet
