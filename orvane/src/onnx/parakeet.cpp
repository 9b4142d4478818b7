// Parakeet model loading and its single network steps.
#include "orvane/onnx/parakeet.h"

#include <fmt/format.h>

#include "onnx/parakeet/decoder_runner.h"
#include "onnx/parakeet/tensor_io.h"
#include "orvane/decode/tokens.h"
#include "orvane/log.h"

namespace orvane::onnx::parakeet {
namespace {

using error::TranscribeError;

// Target name passed to the logger for this file's messages.
constexpr std::string_view TARGET = "orvane::onnx::parakeet";
// A state declared larger than this is not a real decoder state (real ones hold 2 x 640 values).
constexpr std::size_t MAX_STATE_VALUES = std::size_t{1} << 24;

// Wraps a message as an Inference failure, ready to return.
tl::unexpected<TranscribeError> inference(std::string message) {
  return error::fail(TranscribeError::inference(std::move(message)));
}

// Builds an all-zero decoder state from the shape the decoder declares for input `name`. The shape
// must have rank 3 with fixed first and last dimensions, and the middle dimension is set to 1. For
// example, a declared [2, -1, 640] gives shape {2, 1, 640} and 1280 zeros.
error::Result<StateTensor> zero_state(const session::Session& decoder, std::string_view name) {
  const session::ValueInfo* input = decoder.find_input(name);
  if (input == nullptr) return inference(fmt::format("Missing input: {}", name));
  if (!input->tensor) return inference(fmt::format("Failed to get tensor shape for {}", name));
  const auto& dims = input->tensor->dimensions;
  if (dims.size() != 3 || dims[0] < 0 || dims[2] < 0) {
    return inference(fmt::format("Decoder state input {} must have three fixed dimensions, found [{}]", name,
                                 fmt::join(dims, ", ")));
  }
  StateTensor state;
  state.shape = {dims[0], 1, dims[2]};
  const auto count = static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[2]);
  // Each dimension is bounded as well as the product, so two huge dimensions whose product wraps
  // around in 64 bits are still refused.
  if (dims[0] > static_cast<std::int64_t>(MAX_STATE_VALUES) || dims[2] > static_cast<std::int64_t>(MAX_STATE_VALUES) ||
      count > MAX_STATE_VALUES) {
    return inference(fmt::format("Decoder state input {} is too large: [{}]", name, fmt::join(dims, ", ")));
  }
  state.data.assign(static_cast<std::size_t>(count), 0.0f);
  return state;
}

}  // namespace

// Builds the encoder, decoder-joint and preprocessor sessions in that order, then loads vocab.txt.
// Session failures become Inference errors, and vocabulary errors pass through unchanged. The
// first failure stops the load.
error::Result<ParakeetModel> ParakeetModel::load(const std::filesystem::path& dir, session::Quantization quantization) {
  const auto encoder_path = session::resolve_model_path(dir, "encoder-model", quantization);
  const auto decoder_path = session::resolve_model_path(dir, "decoder_joint-model", quantization);
  const auto preprocessor_path = dir / "nemo128.onnx";

  auto encoder = session::build_session(encoder_path);
  if (!encoder) return error::fail(to_inference(encoder.error()));
  auto decoder = session::build_session(decoder_path);
  if (!decoder) return error::fail(to_inference(decoder.error()));
  auto preprocessor = session::build_session(preprocessor_path);
  if (!preprocessor) return error::fail(to_inference(preprocessor.error()));

  auto vocab = decode::tokens::load_vocab(dir / "vocab.txt");
  if (!vocab) return tl::unexpected(std::move(vocab.error()));
  // The blank id is required because decode_step feeds it as the previous token before anything
  // has been emitted.
  if (!vocab->blank_id) {
    return error::fail(TranscribeError::io(std::make_error_code(std::errc::invalid_argument),
                                           "Missing <blk> token in vocabulary"));
  }
  log::info(TARGET, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(), *vocab->blank_id);
  return ParakeetModel(std::move(*encoder), std::move(*decoder), std::move(*preprocessor), std::move(vocab->tokens),
                       *vocab->blank_id);
}

// Runs the preprocessor on a waveform batch and its lengths, and returns "features" and
// "features_lens" as owned tensors. An output missing under its name is an error.
error::Result<std::pair<Tensor<float>, Tensor<std::int64_t>>> ParakeetModel::preprocess(
    TensorRef<float> waveforms, TensorRef<std::int64_t> waveforms_lens, OrtRunOptions* run_options) const {
  auto samples = wrap(waveforms);
  if (!samples) return tl::unexpected(std::move(samples.error()));
  auto lens = wrap(waveforms_lens);
  if (!lens) return tl::unexpected(std::move(lens.error()));
  const char* names[] = {"waveforms", "waveforms_lens"};
  const OrtValue* inputs[] = {samples->get(), lens->get()};
  auto outputs = preprocessor_.run(names, inputs, run_options);
  if (!outputs) return error::fail(to_inference(outputs.error()));

  auto features_view = named_output<float>(*outputs, "features");
  if (!features_view) return tl::unexpected(std::move(features_view.error()));
  auto lens_view = named_output<std::int64_t>(*outputs, "features_lens");
  if (!lens_view) return tl::unexpected(std::move(lens_view.error()));
  return std::pair{copy_of(*features_view), copy_of(*lens_view)};
}

error::Result<std::pair<Tensor<float>, Tensor<std::int64_t>>> ParakeetModel::encode(
    TensorRef<float> features, TensorRef<std::int64_t> features_lens, OrtRunOptions* run_options) const {
  auto signal = wrap(features);
  if (!signal) return tl::unexpected(std::move(signal.error()));
  auto length = wrap(features_lens);
  if (!length) return tl::unexpected(std::move(length.error()));
  const char* names[] = {"audio_signal", "length"};
  const OrtValue* inputs[] = {signal->get(), length->get()};
  auto outputs = encoder_.run(names, inputs, run_options);
  if (!outputs) return error::fail(to_inference(outputs.error()));

  auto encoded_view = named_output<float>(*outputs, "outputs");
  if (!encoded_view) return tl::unexpected(std::move(encoded_view.error()));
  auto lengths_view = named_output<std::int64_t>(*outputs, "encoded_lengths");
  if (!lengths_view) return tl::unexpected(std::move(lengths_view.error()));

  // The encoder output must be rank 3, because the loop below swaps its last two axes.
  const Shape& shape = encoded_view->shape;
  if (shape.rank != 3) {
    return inference(fmt::format("cannot swap the last two axes of encoder outputs with {} dimensions", shape.rank));
  }
  // [batch, D, T] to [batch, T, D], so that each frame is one contiguous D-vector.
  const auto batch = static_cast<std::size_t>(shape[0]);
  const auto channels = static_cast<std::size_t>(shape[1]);
  const auto time = static_cast<std::size_t>(shape[2]);
  Tensor<float> swapped;
  swapped.shape = {shape[0], shape[2], shape[1]};
  swapped.data.resize(encoded_view->data.size());
  const float* in = encoded_view->data.data();
  for (std::size_t b = 0; b < batch; ++b) {
    const float* src = in + b * channels * time;
    float* dst = swapped.data.data() + b * channels * time;
    for (std::size_t d = 0; d < channels; ++d) {
      // Example with batch 1, D = 2, T = 3: the source order [d0t0 d0t1 d0t2 d1t0 d1t1 d1t2]
      // becomes [d0t0 d1t0 d0t1 d1t1 d0t2 d1t2].
      for (std::size_t t = 0; t < time; ++t) dst[t * channels + d] = src[d * time + t];
    }
  }
  return std::pair{std::move(swapped), copy_of(*lengths_view)};
}

// Both recurrent states start at zero in the shapes the decoder declares, and either one failing
// stops the call.
error::Result<DecoderState> ParakeetModel::create_decoder_state() const {
  auto state_1 = zero_state(decoder_joint_, "input_states_1");
  if (!state_1) return tl::unexpected(std::move(state_1.error()));
  auto state_2 = zero_state(decoder_joint_, "input_states_2");
  if (!state_2) return tl::unexpected(std::move(state_2.error()));
  return DecoderState{std::move(*state_1), std::move(*state_2)};
}

error::Result<DecodeStepOutput> ParakeetModel::decode_step(std::span<const std::int32_t> emitted,
                                                           const DecoderState& state,
                                                           std::span<const float> frame) const {
  // A fresh runner for each call keeps the model free of per-step state. The caller passes the
  // state in and receives the next one back, while its own state is left unchanged.
  DecoderRunner runner(decoder_joint_);
  if (auto ok = runner.init(frame.size(), state); !ok) return tl::unexpected(std::move(ok.error()));
  // The previous token is the last one emitted, or the blank when nothing has been emitted yet.
  const std::int32_t previous = emitted.empty() ? blank_id_ : emitted.back();
  auto logits = runner.step(previous, frame);
  if (!logits) return tl::unexpected(std::move(logits.error()));
  // The state after this step is returned with the logits, for the caller to pass to the next
  // step.
  DecoderState next = runner.candidate_state();
  return DecodeStepOutput{std::vector<float>(logits->begin(), logits->end()), std::move(next.state_1),
                          std::move(next.state_2)};
}

ModelCapabilities ParakeetModel::capabilities() const {
  // A static array, so the language list handed out in the capabilities stays valid after the call
  // returns.
  static constexpr std::string_view LANGUAGES[] = {"en"};
  return ModelCapabilities{"Parakeet", "parakeet", LANGUAGES, 16000, true, false, false};
}

}  // namespace orvane::onnx::parakeet
