// The live preview's bounded network stages on a Parakeet model, each run under a control that
// another thread can cancel.
#include "orvane/onnx/parakeet/buffered_preview.h"

#include <cmath>

#include <fmt/format.h>

#include "onnx/parakeet/decoder_runner.h"
#include "onnx/parakeet/tensor_io.h"
#include "orvane/onnx/parakeet/buffered_state.h"
#include "orvane/onnx/parakeet/controlled_run.h"

namespace orvane::onnx::parakeet {
namespace {

using controlled_run::cancelled_error;
using controlled_run::PreviewControl;
using controlled_run::PreviewStage;
using error::TranscribeError;

// Builds the failed result for a check made in this file; cancellation uses cancelled_error
// instead.
tl::unexpected<TranscribeError> inference(std::string message) {
  return error::fail(TranscribeError::inference(std::move(message)));
}

}  // namespace

// Starting point of a preview decode: a fresh predictor state with blank as the last token, so the
// first decoder step is fed blank, as the offline decoder's first step is.
error::Result<buffered_state::BufferedState> ParakeetModel::preview_state() const {
  auto decoder_state = create_decoder_state();
  if (!decoder_state) return tl::unexpected(std::move(decoder_state.error()));
  buffered_state::BufferedState state;
  state.predictor = std::move(*decoder_state);
  state.last_token = blank_id_;
  return state;
}

error::Result<controlled_run::PreviewFeatures> ParakeetModel::preview_preprocess_controlled(
    std::span<const float> samples, PreviewControl& control) const {
  // Cancellation is checked before any work and again just before the stage begins, so a cancel
  // that lands while the inputs are built stops the stage before the network runs.
  if (control.cancelled()) return cancelled_error();
  // Empty windows and windows longer than MAX_PREVIEW_SAMPLES are rejected before anything is
  // copied.
  if (samples.empty() || samples.size() > MAX_PREVIEW_SAMPLES) return inference("Invalid bounded preview window");
  const std::vector<float> waveforms(samples.begin(), samples.end());
  const std::int64_t waveforms_shape[] = {1, static_cast<std::int64_t>(waveforms.size())};
  const std::int64_t lens[] = {static_cast<std::int64_t>(waveforms.size())};
  const std::int64_t lens_shape[] = {1};
  if (control.cancelled()) return cancelled_error();
  // The returned Active ends the stage in its destructor, so on any return path the stage stays
  // open, and the observer's end report waits, until this function returns.
  auto active = control.begin(PreviewStage::Preprocess);
  if (!active) return tl::unexpected(std::move(active.error()));
  // The run options come from the active stage, so a cancel() on another thread can terminate this
  // run partway.
  auto outputs = preprocess({waveforms, waveforms_shape}, {lens, lens_shape}, active->run_options());
  if (!outputs) return tl::unexpected(std::move(outputs.error()));
  // A run that finished but was cancelled in the meantime is still reported as cancelled, and its
  // features are dropped.
  if (auto ok = control.check(); !ok) return tl::unexpected(std::move(ok.error()));
  return controlled_run::PreviewFeatures{std::move(outputs->first), std::move(outputs->second)};
}

error::Result<buffered_preview::EncodedWindow> ParakeetModel::preview_encode_controlled(
    const controlled_run::PreviewFeatures& features, PreviewControl& control) const {
  if (control.cancelled()) return cancelled_error();
  // The stage opens before the inputs are wrapped, so its reported time covers the wrapping, the
  // run and the transpose below.
  auto active = control.begin(PreviewStage::Encode);
  if (!active) return tl::unexpected(std::move(active.error()));
  auto signal = wrap(ref(features.features));
  if (!signal) return tl::unexpected(std::move(signal.error()));
  auto length = wrap(ref(features.features_lens));
  if (!length) return tl::unexpected(std::move(length.error()));
  const char* names[] = {"audio_signal", "length"};
  const OrtValue* inputs[] = {signal->get(), length->get()};
  auto outputs = encoder_.run(names, inputs, active->run_options());
  // Runtime errors, including a run terminated by cancel(), become inference errors here; the
  // check right after catches a cancel that arrived as the run completed.
  if (!outputs) return error::fail(to_inference(outputs.error()));
  if (control.cancelled()) return cancelled_error();

  auto encoded = named_output<float>(*outputs, "outputs");
  if (!encoded) return tl::unexpected(std::move(encoded.error()));
  auto lengths = named_output<std::int64_t>(*outputs, "encoded_lengths");
  if (!lengths) return tl::unexpected(std::move(lengths.error()));
  const Shape& shape = encoded->shape;
  // A negative length or an empty batch never sizes the matrix.
  if (shape.rank != 3 || shape[0] < 1 || shape[1] != static_cast<std::int64_t>(buffered_preview::kEncoderChannels) ||
      lengths->data.empty() || lengths->data[0] < 0 || lengths->data[0] > shape[2]) {
    return inference("Invalid encoder output");
  }

  // [batch, channels, time] to time-major rows of batch 0, in one copy.
  const auto channels = buffered_preview::kEncoderChannels;
  // Example: with kEncoderChannels C, time 50 and a length of 40, value (d, t) sits at in[d*50 +
  // t] and lands at encoded[t*C + d]; frames 40 to 49 are left out.
  const auto time = static_cast<std::size_t>(shape[2]);
  buffered_preview::EncodedWindow window;
  // Only the first batch item's valid frames are kept; the checks above keep rows at or below
  // time.
  window.rows = static_cast<std::size_t>(lengths->data[0]);
  window.encoded.resize(window.rows * channels);
  const float* in = encoded->data.data();
  for (std::size_t d = 0; d < channels; ++d) {
    for (std::size_t t = 0; t < window.rows; ++t) window.encoded[t * channels + d] = in[d * time + t];
  }
  if (auto ok = control.check(); !ok) return tl::unexpected(std::move(ok.error()));
  return window;
}

error::Result<buffered_preview::FusedStep> ParakeetModel::preview_step_controlled(std::int32_t last_token,
                                                                                  const DecoderState& predictor,
                                                                                  std::span<const float> frame,
                                                                                  PreviewControl& control) const {
  if (control.cancelled()) return cancelled_error();
  // A frame must hold exactly kEncoderChannels values, the width of one encoded row.
  if (frame.size() != buffered_preview::kEncoderChannels) {
    return inference(fmt::format("ShapeError/IncompatibleShape: incompatible shapes: {} values into [1, {}, 1]",
                                 frame.size(), buffered_preview::kEncoderChannels));
  }
  // Each step gets a new runner seeded with the caller's predictor state; nothing is accepted
  // here, so the caller decides whether to keep the new state.
  DecoderRunner runner(decoder_joint_);
  if (auto ok = runner.init(frame.size(), predictor); !ok) return tl::unexpected(std::move(ok.error()));
  auto active = control.begin(PreviewStage::DecoderStep);
  if (!active) return tl::unexpected(std::move(active.error()));
  auto logits = runner.step(last_token, frame, active->run_options());
  if (!logits) return tl::unexpected(std::move(logits.error()));
  if (auto ok = control.check(); !ok) return tl::unexpected(std::move(ok.error()));

  // The decoder must yield exactly the vocabulary size plus five values, all finite;
  // decode_owned_interval splits them at the blank index into token scores and duration scores.
  if (logits->size() != vocab_.size() + 5) return inference("Invalid TDT output");
  for (float value : *logits) {
    if (!std::isfinite(value)) return inference("Invalid TDT output");
  }
  // candidate_state copies out the states this step produced; they travel in the FusedStep for the
  // caller to adopt or drop.
  DecoderState next = runner.candidate_state();
  buffered_preview::FusedStep step{std::vector<float>(logits->begin(), logits->end()), std::move(next.state_1),
                                   std::move(next.state_2)};
  // Checked again after the copies, so a cancel that arrived during validation still wins over a
  // finished step.
  if (auto ok = control.check(); !ok) return tl::unexpected(std::move(ok.error()));
  return step;
}

std::string ParakeetModel::preview_render(const buffered_state::BufferedState& state) const {
  // token_frames are copied into the size_t vector that decode_tokens takes; only the text is
  // kept.
  std::vector<std::size_t> frames(state.token_frames.begin(), state.token_frames.end());
  return decode_tokens(state.token_ids, std::move(frames)).text;
}

}  // namespace orvane::onnx::parakeet
